#!/usr/bin/env bash
# Throughput and tail latency of the two HTTP services beside nginx, in the same run, and the
# resident memory that 10,000 idle connections cost them.
#
# wrk (keep-alive, 50 connections, 2 threads) against the listener's POST /wakeup and
# GET /healthz and the dispatcher's GET /slots, then against nginx (one worker, `return 200`);
# prints each figure and its ratio to nginx. The listener's standard output goes to /dev/null.
#
#   bench/http_servers.sh [seconds per run]      (default 10)
#   BUILD_DIR=/path/to/build bench/http_servers.sh
# Needs wrk, nginx and python3. Everything listens on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
build=${BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target norvo >/dev/null
norvo=$build/norvo

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { python3 scripts/demo_stubs.py wait "$1" >/dev/null; }

# A stand-in relay for the registrations.
python3 scripts/demo_stubs.py serve >"$work/stubs.out" 2>"$work/stubs.err" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/stubs.out" 2>/dev/null && break; sleep 0.1; done
relay_port=$(sed -n 's/.*relay=\([0-9]*\).*/\1/p' "$work/stubs.out")
relay=http://127.0.0.1:$relay_port

listener_port=$(free_port)
"$norvo" agent wakeup --port "$listener_port" --relay "$relay" --issue 1 --slot bench \
  --url "http://127.0.0.1:$listener_port/wakeup" >/dev/null 2>"$work/listener.err" &
listener_pid=$!
pids+=($listener_pid)

dispatcher_port=$(free_port)
"$norvo" dispatcher run --port "$dispatcher_port" --relay "$relay" --forgejo-token bench \
  --slot "s1=http://127.0.0.1:1" --slot "s2=http://127.0.0.1:2" 2>"$work/dispatcher.err" &
dispatcher_pid=$!
pids+=($dispatcher_pid)

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
CONF
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

wait_up "http://127.0.0.1:$listener_port/healthz"
wait_up "http://127.0.0.1:$dispatcher_port/healthz"
wait_up "http://127.0.0.1:$nginx_port/"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"hollin/norvo","issue":144,"intent":"benchmark"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Prints "requests/s p99-in-ms" for one wrk run.
measure() {
  local out
  out=$(wrk -t2 -c50 -d"${secs}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

printf '%-28s %12s %10s %10s %10s\n' "target" "requests/s" "p99 ms" "× nginx" "p99 × nginx"
read -r n_post_rps n_post_p99 < <(measure -s "$work/post.lua" "http://127.0.0.1:$nginx_port/")
read -r n_get_rps n_get_p99 < <(measure "http://127.0.0.1:$nginx_port/")
row() {
  printf '%-28s %12.0f %10.2f %10.2f %10.2f\n' "$1" "$2" "$3" \
    "$(echo "$2 / $4" | bc -l)" "$(echo "$3 / $5" | bc -l)"
}
printf '%-28s %12.0f %10.2f\n' "nginx POST /" "$n_post_rps" "$n_post_p99"
printf '%-28s %12.0f %10.2f\n' "nginx GET /" "$n_get_rps" "$n_get_p99"
read -r rps p99 < <(measure -s "$work/post.lua" "http://127.0.0.1:$listener_port/wakeup")
row "listener POST /wakeup" "$rps" "$p99" "$n_post_rps" "$n_post_p99"
# Empty the pending list the benchmark filled.
curl -s -o /dev/null "http://127.0.0.1:$listener_port/pending" || true
read -r rps p99 < <(measure "http://127.0.0.1:$listener_port/healthz")
row "listener GET /healthz" "$rps" "$p99" "$n_get_rps" "$n_get_p99"
read -r rps p99 < <(measure "http://127.0.0.1:$dispatcher_port/slots")
row "dispatcher GET /slots" "$rps" "$p99" "$n_get_rps" "$n_get_p99"

# Resident memory for 10,000 idle connections.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_rss() {
  local pid=$1 port=$2 before after
  before=$(rss_kb "$pid")
  python3 - "$port" 10000 >"$work/idle.out" <<'PY' &
import socket, sys, time, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
print("open", len(conns), flush=True)
time.sleep(30)
PY
  local client=$!
  for _ in $(seq 300); do grep -q open "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kb "$pid")
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  echo "$before $after"
}
if [ -r /proc/self/status ]; then
  read -r before after < <(idle_rss "$listener_pid" "$listener_port")
  printf 'listener: resident %d MB idle, %d MB with 10,000 idle connections (%.1f KB each)\n' \
    $((before / 1024)) $((after / 1024)) "$(echo "($after - $before) / 10000" | bc -l)"
  read -r before after < <(idle_rss "$dispatcher_pid" "$dispatcher_port")
  printf 'dispatcher: resident %d MB idle, %d MB with 10,000 idle connections (%.1f KB each)\n' \
    $((before / 1024)) $((after / 1024)) "$(echo "($after - $before) / 10000" | bc -l)"
fi
