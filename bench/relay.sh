#!/usr/bin/env bash
# Throughput, latency and cost of `norvo relay run`:
#  - signed webhooks accepted per second, durable (each answered 200 only once its event is
#    committed to the outbox), on SQLite with and without --fsync and on PostgreSQL (a local
#    server this script starts, default durability: synchronous_commit on), while the events are
#    delivered to a registered target, and once more on SQLite with nothing registered (intake
#    alone): wrk POSTing a real Forgejo issue_comment payload (about 8 KiB, pretty-printed, a
#    fresh delivery id each), beside nginx answering `return 200` to the same requests from the
#    same wrk, with as many workers as the relay has I/O threads (goal: the relay at least half
#    of nginx's rate; PostgreSQL within 2x of SQLite with --fsync);
#  - the latency a webhook adds on the way to an instant target at a fixed 200 webhooks/s (p50,
#    p99), beside the same records posted straight to the target at that rate, for each of the
#    three stores (goal: p99 added at most 5 ms);
#  - resident memory after 10,000 events to 100 URLs (goal: at most 64 MB), and the relay's
#    threads with 100 and with 1,100 URLs (goal: the same, whatever the number of URLs).
# Needs wrk and nginx (apt-get install wrk nginx) and python3; PostgreSQL runs are left out,
# with a note, without postgresql-15 (apt-get install postgresql-15). Run as root, the
# PostgreSQL server runs as the postgres user (or nobody), since it refuses root.
#
#   bench/relay.sh [seconds] [connections]      (default 10 s, 32 connections)
#   BUILD_DIR=/path/to/build bench/relay.sh
#   NORVO=/path/to/norvo bench/relay.sh          (a binary built elsewhere, e.g. to compare two)
# Each rate line also gives the relay's CPU time (user and system, from /proc) per request, which
# the machine's other load disturbs less than the rate.
#
#   PARTS="nginx sqlite fsync alone" bench/relay.sh   (only these parts; default: all of
#        nginx sqlite fsync postgres alone latency memory. A relay rate is set beside nginx's
#        rate only when nginx is among them.)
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
pg_dir=""
cleanup() {
  for pid in $relay_pid $nginx_pid; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT

secret="bench-secret"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A PostgreSQL 15 server of our own on a free port of 127.0.0.1, as the tests start one: a
# cluster made by initdb in a temporary directory, the server's default durability settings, a
# login role with a password (handed to the relay in PGPASSWORD, never in an argument) and a fresh
# database for each run.
pg_bin=/usr/lib/postgresql/15/bin
pg_port=""
pg_password=""
pg_databases=0
as_pg_owner=()
start_postgres() {
  [ -x "$pg_bin/initdb" ] && [ -x "$pg_bin/pg_ctl" ] && [ -x "$pg_bin/psql" ] || return 1
  pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/norvo-relay-bench-pg.XXXXXX")
  if [ "$(id -u)" = 0 ]; then
    local owner=postgres
    id "$owner" >/dev/null 2>&1 || owner=nobody
    chown "$owner:$(id -gn "$owner")" "$pg_dir"
    as_pg_owner=(setpriv --reuid="$(id -u "$owner")" --regid="$(id -g "$owner")" --clear-groups --)
  fi
  (cd "$pg_dir" && "${as_pg_owner[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -E UTF8 --locale=C \
    --auth-local=trust --auth-host=scram-sha-256 --no-sync) >"$pg_dir/initdb.log" 2>&1 ||
    { cat "$pg_dir/initdb.log" >&2; return 1; }
  pg_port=$(free_port)
  (cd "$pg_dir" && "${as_pg_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
    -o "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1" start) >/dev/null 2>&1 ||
    { cat "$pg_dir/server.log" >&2; return 1; }
  pg_password=$(openssl rand -hex 16)
  echo "CREATE ROLE bench LOGIN PASSWORD '$pg_password';" | psql_super -d postgres
}
psql_super() {
  (cd "$pg_dir" && "${as_pg_owner[@]}" "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -p "$pg_port" -U postgres "$@")
}
new_pg_database() {  # -> pg_uri (not in a command substitution: the count must persist)
  pg_databases=$((pg_databases + 1))
  psql_super -d postgres -c "CREATE DATABASE bench_$pg_databases OWNER bench" >/dev/null
  pg_uri="postgresql://bench@127.0.0.1:$pg_port/bench_$pg_databases"
}
stop_postgres() {
  if [ -n "$pg_dir" ]; then
    if [ -f "$pg_dir/data/postmaster.pid" ]; then
      (cd "$pg_dir" && "${as_pg_owner[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate -w stop) >/dev/null 2>&1 || true
    fi
    rm -rf "$pg_dir"
    pg_dir=""
  fi
}

parts=" ${PARTS:-nginx sqlite fsync postgres alone latency memory} "
part() { [[ $parts == *" $1 "* ]]; }

# The stores measured: SQLite as it is shipped (WAL), SQLite with --fsync, and PostgreSQL.
modes=()
part sqlite && modes+=("sqlite")
part fsync && modes+=("sqlite --fsync")
if ! part postgres; then
  :
elif start_postgres; then
  modes+=("postgres")
else
  echo "PostgreSQL 15 could not be started (apt-get install postgresql-15): its runs are left out" >&2
fi

start_relay() {  # mode ("sqlite", "sqlite --fsync" or "postgres")
  local port db
  local -a flags=()
  port=$(free_port)
  case $1 in
    postgres)
      new_pg_database
      db=$pg_uri
      ;;
    sqlite*)
      rm -f "$work"/relay.db*
      db="$work/relay.db"
      [ "$1" = "sqlite --fsync" ] && flags=(--fsync)
      ;;
  esac
  NORVO_WEBHOOK_SECRET=$secret PGPASSWORD=$pg_password \
    "$norvo" relay run --port "$port" --db "$db" "${flags[@]}" \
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

cpu_ticks() {  # pid -> the process's user and system time so far, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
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
nginx_rate=""
if part nginx; then
  out=$(load_webhooks "http://127.0.0.1:$nginx_port")
  nginx_rate=$(echo "$out" | rate)
  printf 'nginx return 200 (2 workers)  %10s/s\n' "$nginx_rate"
fi
# The accepted events are delivered while the load runs, so delivery competes with intake as in
# real use. Their target is the same nginx: an instant target that costs the machine little, so
# the figure is the relay's work and not a stand-in's. The last run registers nothing: intake
# alone on SQLite as shipped, for comparison.
fsync_rate=""
rate_modes=("${modes[@]}")
part alone && rate_modes+=("sqlite (intake alone)")
for mode in "${rate_modes[@]}"; do
  if [ "$mode" = "sqlite (intake alone)" ]; then
    start_relay sqlite
  else
    start_relay "$mode"
    curl -sf -X POST -H 'Content-Type: application/json' \
      -d "{\"repo\":\"bench/norvo\",\"url\":\"http://127.0.0.1:$nginx_port/wakeup\"}" \
      "$relay/register" >/dev/null
  fi
  cpu_before=$(cpu_ticks "$relay_pid")
  out=$(load_webhooks "$relay")
  cpu_after=$(cpu_ticks "$relay_pid")
  accepted=$(echo "$out" | rate)
  requests=$(echo "$out" | sed -n 's/^ *\([0-9]*\) requests in.*/\1/p')
  failed=$(echo "$out" | errors)
  delivered=$(curl -sf "$relay/metrics" |
    sed -n 's/^norvo_relay_deliveries_total{result="delivered"} \([0-9]*\).*/\1/p') || delivered=""
  stop_relay
  printf 'webhooks accepted %-21s %10s/s   (%sx nginx; non-200: %s; delivered meanwhile: %s; relay CPU %s us each)\n' \
    "$mode" "$accepted" \
    "$(awk -v a="$accepted" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')" \
    "${failed:-0}" "${delivered:-?}" \
    "$(awk -v t="$((cpu_after - cpu_before))" -v hz="$(getconf CLK_TCK)" -v n="${requests:-0}" \
      'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "?" }')"
  [ "$mode" = "sqlite --fsync" ] && fsync_rate=$accepted
  if [ "$mode" = postgres ] && [ -n "$fsync_rate" ]; then
    awk -v a="$accepted" -v b="$fsync_rate" \
      'BEGIN { printf "%-39s %10.2fx   (goal: at least 0.5x)\n", "postgres / sqlite --fsync", a / b }'
  fi
done
kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; nginx_pid=""

latency_modes=()
part latency && latency_modes=("${modes[@]}")
for mode in "${latency_modes[@]}"; do
  start_relay "$mode"
  if ! latency=$(python3 bench/relay_latency.py "$relay" "$secret" 200 10); then
    echo "$mode: the latency run failed; the end of the relay's log:" >&2
    tail -20 "$work/relay.log" >&2
    stop_relay
    continue
  fi
  read -r _ ref50 ref99 _ rel50 rel99 <<<"$(echo "$latency" | tr '\n' ' ')"
  stop_relay
  printf '%-15s webhook -> delivery at 200/s p50 %6.2f ms  p99 %6.2f ms   (reference: direct POST p50 %.2f ms, p99 %.2f ms)\n' \
    "$mode" "$rel50" "$rel99" "$ref50" "$ref99"
  awk -v m="$mode" -v a="$rel50" -v b="$ref50" -v c="$rel99" -v d="$ref99" \
    'BEGIN { printf "%-15s added by the relay  p50 %6.2f ms  p99 %6.2f ms\n", m, a - b, c - d }'
done

if part memory; then
  start_relay sqlite
  python3 bench/relay_load.py "$relay" "$secret" "$relay_pid"
  stop_relay
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
