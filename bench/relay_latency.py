#!/usr/bin/env python3
"""Latency probe for bench/relay.sh: how long a webhook takes to reach an instant target.

  relay_latency.py RELAY_URL SECRET COUNT

Starts a target on 127.0.0.1 that answers 200 at once and notes when each event arrives,
registers it with the relay for repository bench/latency, then sends COUNT signed webhooks one
after another (each waits for the previous event to arrive). Prints two lines:
  reference p50_ms p99_ms   a direct POST of the same size to the target (the floor)
  relay p50_ms p99_ms       webhook to the relay until the event arrives at the target
"""
import hashlib
import hmac
import http.client
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARRIVED = {}
ARRIVAL = threading.Condition()


class Target(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        now = time.perf_counter()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        try:
            key = json.loads(body).get("comment", "")
        except ValueError:
            key = ""
        with ARRIVAL:
            ARRIVED[key] = now
            ARRIVAL.notify_all()


def wait_for(key):
    with ARRIVAL:
        ARRIVAL.wait_for(lambda: key in ARRIVED, timeout=10)
        return ARRIVED.get(key)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def payload(n):
    return json.dumps({
        "action": "created",
        "issue": {"id": 1, "number": 7, "title": "Latency probe", "user": {"login": "bench"}},
        "comment": {"id": n, "body": f"probe {n}", "user": {"login": "bench"}},
        "repository": {"id": 1, "name": "latency", "full_name": "bench/latency"},
        "sender": {"login": "bench"},
    }, indent=2).encode()


def main():
    relay, secret, count = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Target)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{server.server_address[1]}/wakeup"
    host = relay.split("//", 1)[1]

    # The floor: the same event posted straight to the target.
    direct = http.client.HTTPConnection("127.0.0.1", server.server_address[1])
    reference = []
    for n in range(count):
        data = json.dumps({"event": "issue_comment", "comment": f"direct {n}"}).encode()
        start = time.perf_counter()
        direct.request("POST", "/wakeup", data, {"Content-Type": "application/json"})
        direct.getresponse().read()
        reference.append(wait_for(f"direct {n}") - start)

    conn = http.client.HTTPConnection(host)
    record = json.dumps({"repo": "bench/latency", "url": target})
    conn.request("POST", "/register", record, {"Content-Type": "application/json"})
    if conn.getresponse().read() is None:
        return 1
    latencies = []
    for n in range(count):
        data = payload(n)
        headers = {"Content-Type": "application/json", "X-Forgejo-Event": "issue_comment",
                   "X-Forgejo-Delivery": f"latency-{time.time_ns()}-{n}",
                   "X-Forgejo-Signature": hmac.new(secret, data, hashlib.sha256).hexdigest()}
        start = time.perf_counter()
        conn.request("POST", "/webhook", data, headers)
        response = conn.getresponse()
        response.read()
        if response.status != 200:
            print(f"webhook answered {response.status}", file=sys.stderr)
            return 1
        arrived = wait_for(f"probe {n}")
        if arrived is None:
            print(f"probe {n} never arrived", file=sys.stderr)
            return 1
        latencies.append(arrived - start)
    conn.request("DELETE", "/register", record, {"Content-Type": "application/json"})
    conn.getresponse().read()
    for name, values in (("reference", reference), ("relay", latencies)):
        print(f"{name} {percentile(values, 50) * 1000:.2f} {percentile(values, 99) * 1000:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
