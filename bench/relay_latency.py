#!/usr/bin/env python3
"""Latency probe for bench/relay.sh: how long a webhook takes to reach an instant target, at a
fixed rate.

  relay_latency.py RELAY_URL SECRET RATE SECONDS

Starts a target on 127.0.0.1 that answers 200 at once and notes when each delivery arrives (by
its X-Norvo-Delivery header), registers it with the relay for repository bench/latency, then
sends RATE signed Forgejo webhooks (about 8 KiB) a second for SECONDS, each with a fresh
delivery id, on a fixed schedule that does not wait for deliveries. Prints two lines:
  reference p50_ms p99_ms   the same records posted straight to the target at the same rate
  relay p50_ms p99_ms       webhook sent to the relay until its event arrives at the target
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

ARRIVED = {}
ARRIVAL = threading.Condition()


class Target(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        now = time.perf_counter()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        with ARRIVAL:
            ARRIVED[self.headers.get("X-Norvo-Delivery", "")] = now
            ARRIVAL.notify_all()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def paced(rate, seconds, send):
    """Calls send(n) on a fixed schedule; returns {id: start time}."""
    started = {}
    begin = time.perf_counter()
    for n in range(int(rate * seconds)):
        due = begin + n / rate
        delay = due - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        key, start = send(n)
        started[key] = start
    return started


def latencies(started):
    deadline = time.time() + 30
    with ARRIVAL:
        ARRIVAL.wait_for(lambda: all(k in ARRIVED for k in started) or time.time() > deadline,
                         timeout=30)
        missing = [k for k in started if k not in ARRIVED]
        if missing:
            print(f"{len(missing)} of {len(started)} never arrived", file=sys.stderr)
            sys.exit(1)
        return [ARRIVED[k] - start for k, start in started.items()]


def main():
    relay, secret = sys.argv[1], sys.argv[2].encode()
    rate, seconds = float(sys.argv[3]), float(sys.argv[4])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Target)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{server.server_address[1]}/wakeup"
    host = relay.split("//", 1)[1]

    # The floor: records as the relay posts them, straight to the target on one connection.
    direct = http.client.HTTPConnection("127.0.0.1", server.server_address[1])
    record = json.dumps({"event": "issue_comment", "repo": "bench/latency", "issue": 144,
                         "title": "Flaky test in CI", "user": "dev1",
                         "comment": "/claude fix the flaky test"}).encode()

    def send_direct(n):
        key = f"direct-{n}"
        start = time.perf_counter()
        direct.request("POST", "/wakeup", record,
                       {"Content-Type": "application/json", "X-Norvo-Delivery": key})
        direct.getresponse().read()
        return key, start

    reference = latencies(paced(rate, seconds, send_direct))

    conn = http.client.HTTPConnection(host)
    registration = json.dumps({"repo": "bench/latency", "url": target})
    conn.request("POST", "/register", registration, {"Content-Type": "application/json"})
    conn.getresponse().read()
    data = payload("bench/latency").encode()
    signature = hmac.new(secret, data, hashlib.sha256).hexdigest()
    run = time.time_ns()

    def send_webhook(n):
        key = f"latency-{run}-{n}"
        start = time.perf_counter()
        conn.request("POST", "/webhook", data,
                     {"Content-Type": "application/json", "X-Forgejo-Event": "issue_comment",
                      "X-Forgejo-Delivery": key, "X-Forgejo-Signature": signature})
        response = conn.getresponse()
        response.read()
        if response.status != 200:
            print(f"webhook answered {response.status}", file=sys.stderr)
            sys.exit(1)
        return key, start

    relayed = latencies(paced(rate, seconds, send_webhook))
    # A fresh connection: the relay may have closed the idle one while slow deliveries were awaited.
    conn.close()
    conn = http.client.HTTPConnection(host)
    conn.request("DELETE", "/register", registration, {"Content-Type": "application/json"})
    conn.getresponse().read()
    for name, values in (("reference", reference), ("relay", relayed)):
        print(f"{name} {percentile(values, 50) * 1000:.2f} {percentile(values, 99) * 1000:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
