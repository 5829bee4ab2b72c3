#!/usr/bin/env bash
# Throughput, latency and cost of `norvo relay run`:
#  - signed webhooks accepted per second, durable (each answered 200 only once its event is
#    committed to the outbox), with and without --fsync, while the events are delivered to a
#    registered target, and once more with nothing registered (intake alone): wrk POSTing a real
#    Forgejo issue_comment payload (about 8 KiB, pretty-printed, a fresh delivery id each),
#    beside nginx answering `return 200` to the same requests from the same wrk, with as many
#    workers as the relay has I/O threads (goal: the relay at least half of nginx's rate);
#  - the latency a webhook adds on the way to an instant target at a fixed 200 webhooks/s (p50,
#    p99), beside the same records posted straight to the target at that rate (goal: p99 added
#    at most 5 ms);
#  - resident memory after 10,000 events to 100 URLs (goal: at most 64 MB), and the relay's
#    threads with 100 and with 1,100 URLs (goal: the same, whatever the number of URLs).
# Needs wrk and nginx (apt-get install wrk nginx) and python3.
#
#   bench/relay.sh [seconds] [connections]      (default 10 s, 32 connections)
#   BUILD_DIR=/path/to/build bench/relay.sh
#   NORVO=/path/to/norvo bench/relay.sh          (a binary built elsewhere, e.g. to compare two)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-32}
build=${BUILD_DIR:-build}
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is needed: apt-get install nginx" >&2; exit 1; }

if [ -n "${NORVO:-}" ]; then
  norvo=$(realpath "$NORVO")
else
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target norvo >/dev/null
  case $build in
    /*) norvo="$build/norvo" ;;
    *) norvo="$PWD/$build/norvo" ;;
  esac
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-relay-bench.XXXXXX")
relay_pid=""
nginx_pid=""
cleanup() {
  for pid in $relay_pid $nginx_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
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

# A real Forgejo issue_comment payload, pretty-printed as Forgejo sends it, and its signature.
python3 bench/relay_payload.py >"$work/body.json"
signature=$(openssl dgst -sha256 -hmac "$secret" -hex <"$work/body.json" | sed 's/^.*= //')

rate() {  # wrk output -> requests per second
  sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
errors() {
  sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p'
}
load_webhooks() {  # URL -> wrk output
  BODY_FILE="$work/body.json" SIGNATURE=$signature \
    wrk -t2 -c"$connections" -d"${seconds}s" -s bench/relay_webhook.lua "$1/webhook"
}

# The reference server: nginx answering 200 to everything, with the relay's two I/O threads'
# worth of workers.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
EOF
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" </dev/null >/dev/null 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.05; done

echo "cores: $(nproc), load: $(uptime | sed 's/.*load average: //'), ${seconds}s per run, $connections connections, wrk -t2, payload $(wc -c <"$work/body.json") bytes"
out=$(load_webhooks "http://127.0.0.1:$nginx_port")
nginx_rate=$(echo "$out" | rate)
printf 'nginx return 200 (2 workers)  %10s/s\n' "$nginx_rate"
# The accepted events are delivered while the load runs, so delivery competes with intake as in
# real use. Their target is the same nginx: an instant target that costs the machine little, so
# the figure is the relay's work and not a stand-in's. The last run registers nothing: intake
# alone, for comparison.
for mode in "" "--fsync" "nothing-to-deliver"; do
  if [ "$mode" = nothing-to-deliver ]; then
    start_relay
  else
    start_relay $mode
    curl -sf -X POST -H 'Content-Type: application/json' \
      -d "{\"repo\":\"bench/norvo\",\"url\":\"http://127.0.0.1:$nginx_port/wakeup\"}" \
      "$relay/register" >/dev/null
  fi
  out=$(load_webhooks "$relay")
  accepted=$(echo "$out" | rate)
  failed=$(echo "$out" | errors)
  delivered=$(curl -sf "$relay/metrics" |
    sed -n 's/^norvo_relay_deliveries_total{result="delivered"} \([0-9]*\).*/\1/p')
  stop_relay
  printf 'webhooks accepted %-18s %10s/s   (%.2fx nginx; non-200: %s; delivered meanwhile: %s)\n' \
    "${mode:-(WAL)}" "$accepted" "$(awk -v a="$accepted" -v b="$nginx_rate" 'BEGIN { print a / b }')" \
    "${failed:-0}" "${delivered:-?}"
done
kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; nginx_pid=""

start_relay
read -r _ ref50 ref99 _ rel50 rel99 < <(python3 bench/relay_latency.py "$relay" "$secret" 200 10 | tr '\n' ' '; echo)
stop_relay
printf 'webhook -> delivery at 200/s p50 %6.2f ms  p99 %6.2f ms   (reference: direct POST p50 %.2f ms, p99 %.2f ms)\n' \
  "$rel50" "$rel99" "$ref50" "$ref99"
awk -v a="$rel50" -v b="$ref50" -v c="$rel99" -v d="$ref99" \
  'BEGIN { printf "added by the relay  p50 %6.2f ms  p99 %6.2f ms\n", a - b, c - d }'

start_relay
python3 bench/relay_load.py "$relay" "$secret" "$relay_pid"
stop_relay
echo "load after: $(uptime | sed 's/.*load average: //')"
