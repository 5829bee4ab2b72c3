#!/usr/bin/env python3
"""Memory and threads of a relay under many events and many URLs, for bench/relay.sh.

  relay_load.py RELAY_URL SECRET RELAY_PID

Registers 100 URLs of an instant target (one per issue of bench/load) and sends 10,000 signed
webhooks spread over them from 4 connections; once all 10,000 events have arrived, prints
  events 10000 urls 100 rss_mb R peak_mb P threads_max T
Then registers 1,000 URLs more for the whole repository and sends 10 webhooks (10,000
deliveries more), printing
  urls 1100 threads_max T rss_mb R
"""
import hashlib
import hmac
import http.client
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_payload import payload  # noqa: E402

RECEIVED = [0]
LOCK = threading.Lock()


class Target(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        with LOCK:
            RECEIVED[0] += 1


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 4096  # 1,100 URLs connect at once: read by listen(), so set here


def status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.split()[0] if value.split() else ""
    return values


def wait_received(n, pid, timeout=300):
    threads = 0
    deadline = time.time() + timeout
    while time.time() < deadline:
        threads = max(threads, int(status(pid)["Threads"]))
        with LOCK:
            if RECEIVED[0] >= n:
                return threads
        time.sleep(0.05)
    print(f"only {RECEIVED[0]} of {n} events arrived", file=sys.stderr)
    sys.exit(1)


def main():
    relay, secret, pid = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    server = Server(("127.0.0.1", 0), Target)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{server.server_address[1]}"
    host = relay.split("//", 1)[1]

    def register(record):
        conn = http.client.HTTPConnection(host)
        conn.request("POST", "/register", json.dumps(record), {"Content-Type": "application/json"})
        conn.getresponse().read()

    for issue in range(1, 101):
        register({"repo": "bench/load", "issue": issue, "url": f"{target}/u/{issue}"})
    bodies = {}
    for issue in range(1, 101):
        data = payload("bench/load", issue).encode()
        bodies[issue] = (data, hmac.new(secret, data, hashlib.sha256).hexdigest())
    run = time.time_ns()

    def sender(first, count):
        c = http.client.HTTPConnection(host)
        for n in range(first, first + count):
            data, signature = bodies[n % 100 + 1]
            c.request("POST", "/webhook", data,
                      {"Content-Type": "application/json", "X-Forgejo-Event": "issue_comment",
                       "X-Forgejo-Delivery": f"load-{run}-{n}", "X-Forgejo-Signature": signature})
            c.getresponse().read()

    senders = [threading.Thread(target=sender, args=(i * 2500, 2500)) for i in range(4)]
    for s in senders:
        s.start()
    threads = 0
    while any(s.is_alive() for s in senders):
        threads = max(threads, int(status(pid)["Threads"]))
        time.sleep(0.05)
    threads = max(threads, wait_received(10000, pid))
    time.sleep(1)
    st = status(pid)
    print(f"events 10000 urls 100 rss_mb {int(st['VmRSS']) / 1024:.1f} "
          f"peak_mb {int(st['VmHWM']) / 1024:.1f} threads_max {threads}")

    for i in range(1000):
        register({"repo": "bench/load", "url": f"{target}/all/{i}"})
    with LOCK:
        RECEIVED[0] = 0
    sender(100000, 10)
    threads = wait_received(10 * 1001, pid)
    st = status(pid)
    print(f"urls 1100 threads_max {threads} rss_mb {int(st['VmRSS']) / 1024:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
