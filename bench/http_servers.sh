#!/usr/bin/env bash
# Throughput and tail latency of the two HTTP services beside nginx and a plain Go net/http
# server doing the same work (bench/go_server), all in the same run; then a dispatch's added
# latency, GET /pending's throughput and peak memory beside Go's json.Compact (with the time to
# its first byte and the CPU time of server and client), and the resident memory that 10,000
# idle connections cost.
#
# wrk (keep-alive, 50 connections, 2 threads) against: the listener's POST /wakeup (a 300-byte
# body, its WAKEUP lines going to a file), the dispatcher's GET /slots, the dispatcher's
# POST /wakeup with an event that needs no slot (a comment without a command), the listener's
# GET /healthz. nginx (`return 200`) runs as many workers as norvo has I/O threads. Each route
# prints its requests/s and p99, their ratios to nginx (POST / or GET / alike) and its ratio
# to Go's requests/s.
#
#   bench/http_servers.sh [seconds per run]      (default 10)
#   BUILD_DIR=/path/to/build bench/http_servers.sh
#   PENDING_MB=100 bench/http_servers.sh          (megabytes of bodies for the /pending run)
#   NORVO_BIN=/path/to/norvo bench/http_servers.sh (that binary, built elsewhere: for a before
#                                                   and after of the same machine and load)
#   PARTS="routes latency" bench/http_servers.sh   (some of: routes latency pending idle)
# Needs wrk, nginx, go (built offline, standard library only), curl and python3. Everything
# listens on 127.0.0.1 only. Forgejo is played by bench/forgejo_stand_in (Go, kept connections,
# one write per answer), so a dispatch's timeline measures the dispatcher, not the stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
build=${BUILD_DIR:-build}
pending_mb=${PENDING_MB:-100}
io_threads=2  # norvo's HTTP server: kIoThreads in src/common/http/http_server.cc
parts=" ${PARTS:-routes latency pending idle} "
if [ -n "${NORVO_BIN:-}" ]; then
  norvo=$(realpath "$NORVO_BIN")
else
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target norvo >/dev/null
  norvo=$(realpath "$build/norvo")
fi
part() { [[ $parts == *" $1 "* ]]; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The Go server and the stand-in Forgejo, built offline into the work directory.
go_build() {  # directory output
  (cd "$1" && GOCACHE="$work/go-cache" GOPATH="$work/go-path" GOTOOLCHAIN=local \
    GOPROXY=off GOFLAGS= go build -o "$2" .)
}
go_build bench/go_server "$work/go_server"
go_build bench/forgejo_stand_in "$work/forgejo_stand_in"

stubs=(python3 scripts/demo_stubs.py)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { "${stubs[@]}" wait "$1" >/dev/null; }
wait_line() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1" >&2
  exit 1
}

# The stand-in Forgejo (acknowledgement comments) and a real relay for the registrations.
"$work/forgejo_stand_in" </dev/null >"$work/forgejo.out" 2>"$work/forgejo.err" &
pids+=($!)
wait_line "$work/forgejo.out" ready
forgejo=http://127.0.0.1:$(sed -n 's/^ready forgejo=\([0-9]*\)$/\1/p' "$work/forgejo.out")
relay_port=$(free_port)
relay=http://127.0.0.1:$relay_port
NORVO_WEBHOOK_SECRET=bench-secret "$norvo" relay run --port "$relay_port" --db "$work/relay.db" \
  </dev/null >/dev/null 2>"$work/relay.err" &
pids+=($!)
wait_up "$relay/healthz"

listener_port=$(free_port)
"$norvo" agent wakeup --port "$listener_port" --relay "$relay" --issue 1 --slot bench \
  --url "http://127.0.0.1:$listener_port/wakeup" </dev/null >"$work/wakeup.out" 2>"$work/listener.err" &
listener_pid=$!
pids+=($listener_pid)

# The slot a dispatch goes to: a listener of its own, so its pending list does not mix with
# the measured one.
slot_port=$(free_port)
"$norvo" agent wakeup --port "$slot_port" --relay "$relay" --issue 2 --slot s1 \
  --url "http://127.0.0.1:$slot_port/wakeup" </dev/null >/dev/null 2>"$work/slot.err" &
pids+=($!)

dispatcher_port=$(free_port)
FORGEJO_TOKEN=bench "$norvo" dispatcher run --port "$dispatcher_port" --relay "$relay" \
  --forgejo-url "$forgejo" --slot "s1=http://127.0.0.1:$slot_port" --slot "s2=http://127.0.0.1:1" \
  </dev/null >/dev/null 2>"$work/dispatcher.err" &
dispatcher_pid=$!
pids+=($dispatcher_pid)

go_listener_port=$(free_port)
"$work/go_server" -role listener -addr "127.0.0.1:$go_listener_port" </dev/null \
  >"$work/go-wakeup.out" 2>"$work/go-listener.err" &
go_listener_pid=$!
pids+=($go_listener_pid)
go_dispatcher_port=$(free_port)
"$work/go_server" -role dispatcher -addr "127.0.0.1:$go_dispatcher_port" </dev/null \
  >/dev/null 2>"$work/go-dispatcher.err" &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $io_threads;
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

for url in "http://127.0.0.1:$listener_port/healthz" "http://127.0.0.1:$slot_port/healthz" \
  "http://127.0.0.1:$dispatcher_port/healthz" "http://127.0.0.1:$go_listener_port/healthz" \
  "http://127.0.0.1:$go_dispatcher_port/healthz" "http://127.0.0.1:$nginx_port/"; do
  wait_up "$url"
done

# wrk scripts: a 300-byte notification, and an event that needs no slot.
notification=$(python3 -c '
import json
body = {"event": "dispatch", "repo": "hollin/norvo", "issue": 144, "intent": "benchmark", "pad": ""}
body["pad"] = "x" * (300 - len(json.dumps(body, separators=(",", ":"))))
print(json.dumps(body, separators=(",", ":")), end="")')
post_script() {  # file body
  python3 - "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
            % json.dumps(sys.argv[2]))
PY
}
post_script "$work/post.lua" "$notification"
post_script "$work/event.lua" \
  '{"event":"issue_comment","repo":"hollin/norvo","issue":144,"user":"alice","comment":"thanks, that looks right"}'

# Prints "requests/s p50-in-ms p99-in-ms" for one wrk run; wrk's own flags first.
measure() {
  local out
  out=$(wrk --latency "$@")
  if grep -q -e "Non-2xx" -e "Socket errors" <<<"$out"; then
    echo "warning: wrk $*: $(grep -e Non-2xx -e "Socket errors" <<<"$out" | tr -s ' ')" >&2
  fi
  awk 'function ms(v) { if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 }
                        if (v ~ /ms$/) { sub(/ms/, "", v); return v }
                        if (v ~ /s$/) { sub(/s/, "", v); return v * 1000 } return v }
       /^Requests\/sec:/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       END { print rps, p50, p99 }' <<<"$out"
}
load() { measure -t2 -c50 -d"${secs}s" "$@"; }

if part routes; then
read -r n_post_rps _ n_post_p99 < <(load -s "$work/post.lua" "http://127.0.0.1:$nginx_port/")
read -r n_get_rps _ n_get_p99 < <(load "http://127.0.0.1:$nginx_port/")
printf '%-32s %11s %8s %8s %11s %11s %8s\n' route requests/s "p99 ms" "× nginx" "p99 × nginx" \
  "Go req/s" "× Go"
printf '%-32s %11.0f %8.2f\n' "nginx POST / (300 bytes)" "$n_post_rps" "$n_post_p99"
printf '%-32s %11.0f %8.2f\n' "nginx GET /" "$n_get_rps" "$n_get_p99"
# route, norvo URL, Go URL, nginx reference (post|get), wrk flags...
route() {
  local name=$1 url=$2 go_url=$3 ref=$4
  shift 4
  local rps p99 go_rps go_p99 ref_rps ref_p99
  read -r rps _ p99 < <(load "$@" "$url")
  read -r go_rps _ go_p99 < <(load "$@" "$go_url")
  if [ "$ref" = post ]; then ref_rps=$n_post_rps ref_p99=$n_post_p99; else ref_rps=$n_get_rps ref_p99=$n_get_p99; fi
  printf '%-32s %11.0f %8.2f %8.2f %11.2f %11.0f %8.2f\n' "$name" "$rps" "$p99" \
    "$(bc -l <<<"$rps / $ref_rps")" "$(bc -l <<<"$p99 / $ref_p99")" "$go_rps" \
    "$(bc -l <<<"$rps / $go_rps")"
}
route "listener POST /wakeup" "http://127.0.0.1:$listener_port/wakeup" \
  "http://127.0.0.1:$go_listener_port/wakeup" post -s "$work/post.lua"
curl -s -o /dev/null "http://127.0.0.1:$listener_port/pending"  # empty what the run stored
curl -s -o /dev/null "http://127.0.0.1:$go_listener_port/pending"
route "dispatcher GET /slots" "http://127.0.0.1:$dispatcher_port/slots" \
  "http://127.0.0.1:$go_dispatcher_port/slots" get
route "dispatcher POST /wakeup, no slot" "http://127.0.0.1:$dispatcher_port/wakeup" \
  "http://127.0.0.1:$go_dispatcher_port/wakeup" post -s "$work/event.lua"
route "listener GET /healthz" "http://127.0.0.1:$listener_port/healthz" \
  "http://127.0.0.1:$go_listener_port/healthz" get
fi

# A dispatch's added latency: a follow-up command on an issue whose slot is busy with it goes
# through the dispatcher to the slot's listener. One client; the same notification posted to
# the listener directly is the reference.
if part latency; then
echo
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data '{"event":"issue_comment","repo":"hollin/norvo","issue":77,"user":"alice","comment":"/claude start on this"}' \
  "http://127.0.0.1:$dispatcher_port/wakeup"
post_script "$work/followup.lua" \
  '{"event":"issue_comment","repo":"hollin/norvo","issue":77,"user":"alice","comment":"/claude and also this"}'
read -r d_rps d_p50 d_p99 < <(measure -t1 -c1 -d"${secs}s" -s "$work/followup.lua" \
  "http://127.0.0.1:$dispatcher_port/wakeup")
read -r s_rps s_p50 s_p99 < <(measure -t1 -c1 -d"${secs}s" -s "$work/post.lua" \
  "http://127.0.0.1:$slot_port/wakeup")
printf 'dispatch follow-up, one client: p50 %.3f ms, p99 %.3f ms (%.0f/s); listener alone p50 %.3f, p99 %.3f\n' \
  "$d_p50" "$d_p99" "$d_rps" "$s_p50" "$s_p99"
# The two runs' tails do not pair up (a listener-alone p99 above the dispatch's own made the
# difference negative), so the added p99 is the dispatch's p99 beyond the listener's median: it
# counts the whole tail against the dispatch, never less than it adds.
printf 'dispatch added latency: p50 %.3f ms, p99 %.3f ms (dispatch p99 - listener p50)\n' \
  "$(bc -l <<<"$d_p50 - $s_p50")" "$(bc -l <<<"$d_p99 - $s_p50")"
grep -q "s1" <(curl -s "http://127.0.0.1:$dispatcher_port/slots") || echo "(the slot was not busy?)"
fi

# GET /pending after PENDING_MB of pretty-printed 10 KiB bodies: throughput over the stored
# bytes, and the peak resident memory while answering (the peak is reset just before) beyond
# what the process held before the bodies came, relative to the bodies. The server builds the
# whole answer before its first byte leaves, so the time to the first byte is the building and
# the rest the sending; the CPU time the server and the client spent tells a slow server from a
# slow client, and holds up better than wall time on a busy machine.
echo
python3 bench/pending_load.py "$work/body.json" 10240
count=$((pending_mb * 1024 * 1024 / $(stat -c %s "$work/body.json")))
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user and system, in clock ticks
pending_run() {  # name pid port
  local name=$1 pid=$2 port=$3 base sent answer peak ticks client hz
  hz=$(getconf CLK_TCK)
  curl -s -o /dev/null "http://127.0.0.1:$port/pending"
  base=$(status_kb "$pid" VmRSS)
  sent=$(python3 bench/pending_load.py post "http://127.0.0.1:$port/wakeup" "$work/body.json" "$count")
  echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true  # resets the peak (VmHWM)
  ticks=$(cpu_ticks "$pid")
  answer=$(python3 bench/pending_load.py get "http://127.0.0.1:$port/pending")
  ticks=$(($(cpu_ticks "$pid") - ticks))
  peak=$(status_kb "$pid" VmHWM)
  read -r secs_taken first_byte bytes client <<<"$answer"
  printf '%-8s GET /pending: %d MB stored, %d MB answer in %.3f s: %.0f MB/s; peak resident %.2f× the bodies\n' \
    "$name" $((sent / 1000000)) $((bytes / 1000000)) "$secs_taken" \
    "$(bc -l <<<"$sent / $secs_taken / 1000000")" "$(bc -l <<<"($peak - $base) * 1024 / $sent")"
  printf '         (first byte after %.3f s, the rest in %.3f s; CPU: server %.2f s, client %.2f s; server CPU %.0f MB/s)\n' \
    "$first_byte" "$(bc -l <<<"$secs_taken - $first_byte")" "$(bc -l <<<"$ticks / $hz")" "$client" \
    "$(bc -l <<<"if ($ticks == 0) 0 else $sent * $hz / $ticks / 1000000")"
}
if ! part pending; then
  :
elif [ -w "/proc/$listener_pid/clear_refs" ]; then
  pending_run norvo "$listener_pid" "$listener_port"
  pending_run "Go" "$go_listener_pid" "$go_listener_port"
else
  echo "(no /proc: /pending run skipped)"
fi

# Resident memory for 10,000 idle connections.
echo
rss_kb() { status_kb "$1" VmRSS; }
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
if part idle && [ -r /proc/self/status ]; then
  read -r before after < <(idle_rss "$listener_pid" "$listener_port")
  printf 'listener: resident %d MB idle, %d MB with 10,000 idle connections (%.1f KB each)\n' \
    $((before / 1024)) $((after / 1024)) "$(echo "($after - $before) / 10000" | bc -l)"
  read -r before after < <(idle_rss "$dispatcher_pid" "$dispatcher_port")
  printf 'dispatcher: resident %d MB idle, %d MB with 10,000 idle connections (%.1f KB each)\n' \
    $((before / 1024)) $((after / 1024)) "$(echo "($after - $before) / 10000" | bc -l)"
fi
