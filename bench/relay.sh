#!/usr/bin/env bash
# Throughput and latency of `norvo relay run`:
#  - signed webhooks accepted per second, durable (each answered 200 only once its event is
#    committed to the outbox), measured with wrk against /webhook, beside wrk against /healthz
#    on the same relay as the reference (what the HTTP server alone answers);
#  - the latency a webhook adds on the way to an instant target (p50, p99), beside a direct POST
#    to that target as the reference.
# Needs wrk (apt-get install wrk) and python3.
#
#   bench/relay.sh [seconds] [connections]      (default 10 s, 32 connections)
#   BUILD_DIR=/path/to/build bench/relay.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-32}
build=${BUILD_DIR:-build}
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target norvo >/dev/null
case $build in
  /*) norvo="$build/norvo" ;;
  *) norvo="$PWD/$build/norvo" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-relay-bench.XXXXXX")
relay_pid=""
target_pid=""
cleanup() {
  for pid in $relay_pid $target_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

secret="bench-secret"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_relay() {  # extra flags...
  local port
  port=$(free_port)
  rm -f "$work"/relay.db*
  NORVO_WEBHOOK_SECRET=$secret "$norvo" relay run --port "$port" --db "$work/relay.db" "$@" \
    </dev/null >/dev/null 2>"$work/relay.log" &
  relay_pid=$!
  relay="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -sf "$relay/healthz" >/dev/null && return 0; sleep 0.05; done
  echo "relay did not start:" >&2; cat "$work/relay.log" >&2; exit 1
}
stop_relay() { kill -TERM "$relay_pid"; wait "$relay_pid" || true; relay_pid=""; }

# An instant target the accepted events are delivered to while the load runs, so delivery
# competes with intake as in real use.
target_port=$(free_port)
python3 - "$target_port" <<'PY' </dev/null >/dev/null 2>&1 &
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
target_pid=$!

# A Forgejo-shaped comment payload, pretty-printed as Forgejo sends it, and its signature.
python3 - >"$work/body.json" <<'PY'
import json
print(json.dumps({
    "action": "created",
    "issue": {"id": 9001, "number": 144, "title": "Flaky test in CI", "body": "It fails.",
              "user": {"id": 3, "login": "reporter"}, "state": "open", "pull_request": None},
    "comment": {"id": 4711, "body": "/claude fix the flaky test", "user": {"id": 7, "login": "dev1"},
                "html_url": "https://forgejo.example.com/bench/norvo/issues/144#issuecomment-4711",
                "created_at": "2026-12-14T11:00:00Z"},
    "repository": {"id": 12, "name": "norvo", "full_name": "bench/norvo", "owner": {"login": "bench"}},
    "sender": {"id": 7, "login": "dev1"},
    "is_pull": False,
}, indent=2), end="")
PY
signature=$(openssl dgst -sha256 -hmac "$secret" -hex <"$work/body.json" | sed 's/^.*= //')

rate() {  # wrk output -> requests per second
  sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
errors() {
  sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p'
}

echo "cores: $(nproc), ${seconds}s per run, $connections connections, wrk -t2"
for mode in "" "--fsync"; do
  start_relay $mode
  curl -sf -X POST -H "Content-Type: application/json" \
    -d "{\"repo\":\"bench/norvo\",\"url\":\"http://127.0.0.1:$target_port/wakeup\"}" \
    "$relay/register" >/dev/null
  healthz=$(wrk -t2 -c"$connections" -d"${seconds}s" "$relay/healthz" | rate)
  out=$(BODY_FILE="$work/body.json" SIGNATURE=$signature \
        wrk -t2 -c"$connections" -d"${seconds}s" -s bench/relay_webhook.lua "$relay/webhook")
  accepted=$(echo "$out" | rate)
  failed=$(echo "$out" | errors)
  stop_relay
  printf 'webhooks accepted/s %-8s %10s   (reference: /healthz %s/s; non-200: %s)\n' \
    "${mode:-(WAL)}" "$accepted" "$healthz" "${failed:-0}"
done

start_relay
read -r _ ref50 ref99 _ rel50 rel99 < <(python3 bench/relay_latency.py "$relay" "$secret" 500 | tr '\n' ' '; echo)
stop_relay
printf 'webhook -> delivery p50 %6.2f ms  p99 %6.2f ms   (reference: direct POST p50 %.2f ms, p99 %.2f ms)\n' \
  "$rel50" "$rel99" "$ref50" "$ref99"
awk -v a="$rel50" -v b="$ref50" -v c="$rel99" -v d="$ref99" \
  'BEGIN { printf "added by the relay  p50 %6.2f ms  p99 %6.2f ms\n", a - b, c - d }'
