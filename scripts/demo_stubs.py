#!/usr/bin/env python3
"""Stand-ins for the outside services norvo talks to, for the local demo (scripts/run.sh).

Python standard library only. Subcommands:

  serve            run a stand-in webhook relay and a stand-in Forgejo on 127.0.0.1 until
                   SIGTERM/SIGINT; prints "ready relay=<port> forgejo=<port>" once listening
  request M URL [BODY]
                   one HTTP request; prints the answer body (JSON pretty-printed), fails on a
                   status of 300 or above or when the server cannot be reached
  wait URL         waits (up to 20 s) until URL answers at all
  ports P...       for each wanted port prints it when it is free on 127.0.0.1, else a free one

The relay keeps registrations (POST/DELETE /register) and forwards each forge event posted to
its /events to the registrations that match it, as the real relay forwards Forgejo's webhooks:
every event of the repository to a wildcard registration, an issue's events to that issue's
registration, CI events of a branch to that branch's. GET /registrations lists them.
Forgejo accepts issue comments (POST /api/v1/repos/OWNER/NAME/issues/N/comments, with an
"Authorization: token ..." header) and lists them on GET /comments.
"""

import json
import re
import signal
import socket
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REGISTRATIONS = []  # guarded by LOCK: registration records as sent
COMMENTS = []  # guarded by LOCK: {"repo", "issue", "body"}

COMMENT_PATH = re.compile(r"^/api/v1/repos/([^/]+)/([^/]+)/issues/(-?\d+)/comments$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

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


class RelayHandler(Handler):
    def do_POST(self):
        if self.path == "/register":
            record = json.loads(self.body())
            with LOCK:
                REGISTRATIONS.append(record)
            self.answer(200)
        elif self.path == "/events":
            event = json.loads(self.body())
            self.answer(200, forward(event))
        else:
            self.answer(404)

    def do_DELETE(self):
        if self.path != "/register":
            self.answer(404)
            return
        record = json.loads(self.body())
        with LOCK:
            found = record in REGISTRATIONS
            if found:
                REGISTRATIONS.remove(record)
        self.answer(200 if found else 404)

    def do_GET(self):
        if self.path == "/registrations":
            with LOCK:
                self.answer(200, list(REGISTRATIONS))
        else:
            self.answer(404)


def matches(record, event):
    if record.get("repo") != event.get("repo"):
        return False
    issue, branch = record.get("issue", 0), record.get("branch", "")
    if not issue and not branch:
        return True  # wildcard: every event of the repository
    if issue and event.get("issue") == issue and event.get("event") != "action_run":
        return True
    return bool(branch) and event.get("event") == "action_run" and event.get("branch") == branch


def forward(event):
    with LOCK:
        targets = [r["url"] for r in REGISTRATIONS if matches(r, event)]
    data = json.dumps(event).encode()
    delivered = {}
    for url in targets:
        request = urllib.request.Request(url, data=data, method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                delivered[url] = response.status
        except urllib.error.HTTPError as e:
            delivered[url] = e.code
        except OSError as e:
            delivered[url] = str(e)
    return delivered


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
    relay = ThreadingHTTPServer(("127.0.0.1", 0), RelayHandler)
    forgejo = ThreadingHTTPServer(("127.0.0.1", 0), ForgejoHandler)
    for server in (relay, forgejo):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"ready relay={relay.server_address[1]} forgejo={forgejo.server_address[1]}", flush=True)
    stop.wait()
    relay.shutdown()
    forgejo.shutdown()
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
    commands = {"serve": serve, "request": request, "wait": wait, "ports": ports}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
