#!/usr/bin/env python3
"""A stand-in for Forgejo, the one outside service the local demo (scripts/run.sh) needs.

Python standard library only. Subcommands:

  serve            run the stand-in Forgejo on 127.0.0.1 until SIGTERM/SIGINT; prints
                   "ready forgejo=<port>" once listening
  request M URL [BODY]
                   one HTTP request; prints the answer body (JSON pretty-printed), fails on a
                   status of 300 or above or when the server cannot be reached
  webhook URL SECRET REPO ISSUE TEXT
                   sends what Forgejo's webhook sends for a new comment on an issue: a
                   pretty-printed issue_comment payload, signed with SECRET (HMAC-SHA256)
  wait URL         waits (up to 20 s) until URL answers at all
  ports P...       for each wanted port prints it when it is free on 127.0.0.1, else a free one

Forgejo accepts issue comments (POST /api/v1/repos/OWNER/NAME/issues/N/comments, with an
"Authorization: token ..." header) and lists them on GET /comments.
"""

import hashlib
import hmac
import json
import re
import signal
import socket
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
COMMENTS = []  # guarded by LOCK: {"repo", "issue", "body"}

COMMENT_PATH = re.compile(r"^/api/v1/repos/([^/]+)/([^/]+)/issues/(-?\d+)/comments$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body leave in two writes; with Nagle's algorithm on, the body of an answer
    # on a kept connection would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # keep the demo's output readable
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, payload=None):
        data = b"" if payload is None else (json.dumps(payload) + "\n").encode()
        self.send_response(status)
        if payload is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class ForgejoHandler(Handler):
    def do_POST(self):
        match = COMMENT_PATH.match(self.path)
        if not match:
            self.answer(404)
            return
        if not (self.headers.get("Authorization") or "").startswith("token "):
            self.answer(401, {"message": "token is required"})
            return
        owner, name, issue = match.groups()
        comment = {"repo": f"{owner}/{name}", "issue": int(issue),
                   "body": json.loads(self.body()).get("body", "")}
        with LOCK:
            COMMENTS.append(comment)
            number = len(COMMENTS)
        self.answer(201, {"id": number, "body": comment["body"]})

    def do_GET(self):
        if self.path == "/comments":
            with LOCK:
                self.answer(200, list(COMMENTS))
        else:
            self.answer(404)


def serve(_args):
    forgejo = ThreadingHTTPServer(("127.0.0.1", 0), ForgejoHandler)
    forgejo.daemon_threads = True
    threading.Thread(target=forgejo.serve_forever, daemon=True).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"ready forgejo={forgejo.server_address[1]}", flush=True)
    stop.wait()
    forgejo.shutdown()
    return 0


def webhook(args):
    url, secret, repo, issue, text = args[0], args[1], args[2], int(args[3]), args[4]
    owner, name = repo.split("/", 1)
    payload = {
        "action": "created",
        "issue": {"id": 9001, "number": issue, "title": "Flaky test in CI", "body": "",
                  "user": {"id": 3, "login": "reporter"}, "state": "open", "pull_request": None},
        "comment": {"id": 4711, "body": text, "user": {"id": 7, "login": "dev1"},
                    "html_url": f"http://forgejo.local/{repo}/issues/{issue}#issuecomment-4711",
                    "created_at": "2026-01-01T00:00:00Z"},
        "repository": {"id": 12, "name": name, "full_name": repo, "owner": {"login": owner}},
        "sender": {"id": 7, "login": "dev1"},
        "is_pull": False,
    }
    data = json.dumps(payload, indent=2).encode()  # Forgejo pretty-prints with two blanks
    signature = hmac.new(secret.encode(), data, hashlib.sha256).hexdigest()
    headers = {"Content-Type": "application/json", "X-Forgejo-Event": "issue_comment",
               "X-Forgejo-Event-Type": "issue_comment", "X-Forgejo-Delivery": str(uuid.uuid4()),
               "X-Forgejo-Signature": signature, "X-Gitea-Signature": signature}
    req = urllib.request.Request(url, data=data, method="POST", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as response:
            print(f"webhook answered HTTP {response.status}")
    except urllib.error.HTTPError as e:
        print(f"POST {url}: HTTP {e.code}: {e.read().decode().strip()}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"POST {url}: {e}", file=sys.stderr)
        return 1
    return 0


def request(args):
    method, url = args[0], args[1]
    data = args[2].encode() if len(args) > 2 else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(req, timeout=60) as response:
            text = response.read().decode()
    except urllib.error.HTTPError as e:
        print(f"{method} {url}: HTTP {e.code}: {e.read().decode().strip()}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{method} {url}: {e}", file=sys.stderr)
        return 1
    try:
        print(json.dumps(json.loads(text), indent=2, ensure_ascii=False))
    except ValueError:
        sys.stdout.write(text)
    return 0


def wait(args):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(args[0], timeout=2).close()
            return 0
        except urllib.error.HTTPError:
            return 0  # it answered
        except OSError:
            time.sleep(0.1)
    print(f"no answer from {args[0]}", file=sys.stderr)
    return 1


def ports(args):
    taken = set()
    for wanted in map(int, args):
        port = wanted
        while True:
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port if port not in taken else 0))
                    port = s.getsockname()[1]
                    break
                except OSError:
                    port = 0
        taken.add(port)
        print(port)
    return 0


def main():
    commands = {"serve": serve, "request": request, "webhook": webhook, "wait": wait,
                "ports": ports}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
