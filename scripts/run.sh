#!/usr/bin/env bash
# Installs what is missing, builds build/norvo and shows what it does: a local run of the whole
# flow with a stand-in for Forgejo (scripts/demo_stubs.py); everything else is norvo itself. A
# signed Forgejo webhook for a /claude comment reaches `norvo relay run`, which forwards it to
# the dispatcher, which hands the issue to a free agent slot, whose wakeup listener prints a
# WAKEUP line; the dispatcher acknowledges on the issue; the agent reports done.
# Everything it starts is stopped again on exit, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh </dev/null
cmake -S . -B build -G Ninja -DNORVO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" </dev/null

norvo="$PWD/build/norvo"
stubs=(python3 "$PWD/scripts/demo_stubs.py")
repo="demo/norvo"
work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-demo.XXXXXX")
pids=()

heading() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }
indent() { sed 's/^/   | /'; }

stop_pid() {  # SIGTERM, then up to 10 s to end, then SIGKILL
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_all() {
  local status=$?
  trap - EXIT INT TERM
  # Newest first: listeners before the dispatcher they report to, stand-ins last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
  if [ "$status" -ne 0 ]; then
    echo "demo failed (status $status); logs:" >&2
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_line() {  # file text: waits up to 20 s for text to appear in file
  for _ in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

heading "norvo in one minute"
note "Agents work on issues in their own git worktrees, the slots norvo-slot-1, norvo-slot-2, ..."
note "The dispatcher hands each '/claude <task>' comment to a free slot and answers on the issue."
note "Here Forgejo is a small stand-in; the relay, the dispatcher and the listeners are norvo."

heading "1. Start the stand-in Forgejo and the webhook relay"
"${stubs[@]}" serve </dev/null >"$work/stubs.out" 2>"$work/stubs.log" &
pids+=($!)
wait_for_line "$work/stubs.out" "ready"
forgejo_port=$(sed -n 's/^ready forgejo=\([0-9]*\)$/\1/p' "$work/stubs.out")
forgejo="http://127.0.0.1:$forgejo_port"
note "Forgejo $forgejo"

# The conventional ports (relay 18080, dispatcher 18081, slot N on 19998+N) when free, others
# otherwise.
chosen_ports=($("${stubs[@]}" ports 18080 18081 19999 20000))
relay_port=${chosen_ports[0]} dispatcher_port=${chosen_ports[1]}
port1=${chosen_ports[2]} port2=${chosen_ports[3]}
relay="http://127.0.0.1:$relay_port"
secret="demo-webhook-secret"  # what the Forgejo webhook's "Secret" field would hold
note "\$ norvo relay run --port $relay_port --db $work/relay.db      (secret from NORVO_WEBHOOK_SECRET)"
NORVO_WEBHOOK_SECRET=$secret "$norvo" relay run --port "$relay_port" --db "$work/relay.db" \
  </dev/null >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
"${stubs[@]}" wait "$relay/healthz"
indent <"$work/relay.log"

heading "2. Two slot worktrees, and what norvo derives from their paths"
for n in 1 2; do
  mkdir -p "$work/norvo-slot-$n"
  note "\$ cd $work/norvo-slot-$n && norvo agent slot-info"
  (cd "$work/norvo-slot-$n" && "$norvo" agent slot-info </dev/null) | indent
done

heading "3. Start the dispatcher with both slots"
note "\$ norvo dispatcher run --repo $repo --relay $relay --port $dispatcher_port \\"
note "      --slot norvo-slot-1=http://127.0.0.1:$port1 --slot norvo-slot-2=http://127.0.0.1:$port2 \\"
note "      --forgejo-url $forgejo        (token from FORGEJO_TOKEN)"
FORGEJO_TOKEN=demo-token "$norvo" dispatcher run --repo "$repo" --relay "$relay" \
  --port "$dispatcher_port" \
  --slot "norvo-slot-1=http://127.0.0.1:$port1" --slot "norvo-slot-2=http://127.0.0.1:$port2" \
  --forgejo-url "$forgejo" </dev/null >"$work/dispatcher.out" 2>"$work/dispatcher.log" &
pids+=($!)
dispatcher="http://127.0.0.1:$dispatcher_port"
"${stubs[@]}" wait "$dispatcher/healthz"
indent <"$work/dispatcher.log"

heading "4. Start a wakeup listener in each slot (what an agent session does first)"
for n in 1 2; do
  port_var="port$n"
  note "\$ cd norvo-slot-$n && norvo agent wakeup --port ${!port_var} --slot norvo-slot-$n \\"
  note "      --dispatcher-url $dispatcher --branch agent/slot-$n --relay $relay --repo $repo"
  (cd "$work/norvo-slot-$n" && exec "$norvo" agent wakeup --port "${!port_var}" \
    --slot "norvo-slot-$n" --dispatcher-url "$dispatcher" --branch "agent/slot-$n" \
    --relay "$relay" --repo "$repo" --url "http://127.0.0.1:${!port_var}/wakeup" \
    </dev/null >"$work/slot-$n.out" 2>"$work/slot-$n.log") &
  pids+=($!)
  "${stubs[@]}" wait "http://127.0.0.1:${!port_var}/healthz"
done
note "Registrations now held by the relay:"
"${stubs[@]}" request GET "$relay/registrations" | indent

heading "5. A user comments \"/claude fix the flaky test\" on issue #144"
note "Forgejo's signed webhook goes to the relay, which forwards it to the dispatcher:"
"${stubs[@]}" webhook "$relay/webhook" "$secret" "$repo" 144 "/claude fix the flaky test" | indent
wait_for_line "$work/relay.log" "relay: delivered event"
indent <"$work/relay.log" | tail -n 2
indent <"$work/dispatcher.log" | tail -n 1
chosen=""
for _ in $(seq 100); do
  for n in 1 2; do
    if grep -q '^WAKEUP ' "$work/slot-$n.out"; then chosen=$n; fi
  done
  [ -n "$chosen" ] && break
  sleep 0.1
done
[ -n "$chosen" ] || { echo "no slot printed a WAKEUP line" >&2; exit 1; }
note "The listener of norvo-slot-$chosen printed on its standard output (the agent reads this):"
indent <"$work/slot-$chosen.out"
note "The acknowledgement comment on the issue:"
"${stubs[@]}" request GET "$forgejo/comments" | indent
note "The slot table (GET $dispatcher/slots):"
"${stubs[@]}" request GET "$dispatcher/slots" | indent

heading "6. The agent finishes and frees its slot"
note "\$ cd norvo-slot-$chosen && norvo agent done --dispatcher-url $dispatcher"
(cd "$work/norvo-slot-$chosen" && "$norvo" agent done --dispatcher-url "$dispatcher" </dev/null) | indent
note "The slot table again:"
"${stubs[@]}" request GET "$dispatcher/slots" | indent

heading "7. Stop everything (SIGTERM): the listeners deregister and report their slots free"
# pids: 0 the stand-in Forgejo, 1 the relay, 2 the dispatcher, 3 and 4 the listeners.
stop_pid "${pids[4]}"
stop_pid "${pids[3]}"
pids=("${pids[0]}" "${pids[1]}" "${pids[2]}")
for n in 1 2; do note "norvo-slot-$n:"; indent <"$work/slot-$n.log"; done
stop_pid "${pids[2]}"
pids=("${pids[0]}" "${pids[1]}")
note "dispatcher:"
indent <"$work/dispatcher.log" | tail -n 3
note "Registrations left at the relay:"
"${stubs[@]}" request GET "$relay/registrations" | indent

heading "Done. Next: norvo --help, and the README for the commands."
