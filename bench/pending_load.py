#!/usr/bin/env python3
"""Fills a wakeup listener's pending list for bench/http_servers.sh.

  pending_load.py BODY_FILE_OUT SIZE            writes one pretty-printed JSON body of about SIZE
                                                bytes, shaped like a forge's webhook payload
  pending_load.py post URL BODY_FILE COUNT      POSTs the body COUNT times on one keep-alive
                                                connection; prints the bytes sent
  pending_load.py get URL                       GETs URL once and reads the answer into one
                                                reused 4 MiB buffer; prints the seconds taken,
                                                the seconds to the first byte, the bytes of
                                                the body and the client's CPU seconds
Python standard library only.
"""
import http.client
import json
import resource
import socket
import sys
import time
import urllib.parse


def user(i):
    return {"id": 1000 + i, "login": f"user{i}", "full_name": f"User Number {i}",
            "email": f"user{i}@example.com",
            "avatar_url": f"https://forge.example.com/avatars/{i:032x}",
            "language": "en-US", "is_admin": False, "last_login": "2026-12-14T20:39:48Z",
            "created": "2024-01-02T03:04:05Z", "restricted": False, "active": True,
            "location": "", "website": "", "description": "<none> & more", "visibility": "public",
            "followers_count": i, "following_count": 0, "starred_repos_count": 3}


def body(size):
    payload = {
        "action": "created",
        "issue": {"id": 144, "number": 144,
                  "url": "https://forge.example.com/api/v1/repos/hollin/norvo/issues/144",
                  "title": "Server core: handlers inline <by default> & bytes copied once",
                  "body": "Steps:\n1. start the listener\n2. post a \"wakeup\"\n",
                  "user": user(1), "assignees": [user(2)], "state": "open", "comments": 7},
        "comment": {"id": 9001, "body": "/claude please look at this", "user": user(4)},
        "sender": user(6),
        "extra": [],
    }
    text = json.dumps(payload, indent=2)
    i = 0
    while len(text) < size:
        payload["extra"].append(user(10 + i))
        i += 1
        text = json.dumps(payload, indent=2)
    return text


def post(url, body_file, count):
    parts = urllib.parse.urlsplit(url)
    data = open(body_file, "rb").read()
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    for _ in range(count):
        conn.request("POST", parts.path, body=data, headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 200:
            sys.exit(f"POST {url}: {answer.status}")
    print(len(data) * count)


def get(url):
    """Reads into one reused buffer and keeps nothing, and reports its own CPU time beside the
    time to the first byte: the server builds the whole answer before sending, so the two
    times part building from sending, and the CPU time shows whether the client kept up."""
    parts = urllib.parse.urlsplit(url)
    buffer = bytearray(4 << 20)
    view = memoryview(buffer)
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    with socket.create_connection((parts.hostname, parts.port), timeout=60) as s:
        s.sendall(f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}\r\n"
                  "Connection: close\r\n\r\n".encode())
        first = None
        head = b""
        total = 0
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            if first is None:
                first = time.perf_counter()
            if total < 65536:
                head += bytes(view[:min(n, 65536)])
            total += n
    end = time.perf_counter()
    after = resource.getrusage(resource.RUSAGE_SELF)
    status = head.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" ":
        sys.exit(f"GET {url}: {status!r}")
    body = total - (head.index(b"\r\n\r\n") + 4)
    used = (after.ru_utime - cpu.ru_utime) + (after.ru_stime - cpu.ru_stime)
    print(f"{end - start:.6f} {(first or end) - start:.6f} {body} {used:.3f}")


if __name__ == "__main__":
    if sys.argv[1] == "post":
        post(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "get":
        get(sys.argv[2])
    else:
        with open(sys.argv[1], "w") as f:
            f.write(body(int(sys.argv[2])))
