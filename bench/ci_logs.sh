#!/usr/bin/env bash
# `norvo ci logs --task N --logs` on a large task log, beside the shell pipeline
# `kubectl-stand-in | zstd -d` on the same file. Prints the best wall time, the best CPU time and
# the peak resident memory (from /usr/bin/time) of each over a few runs, both writing to
# /dev/null, and the goals:
# at most 1.2 times the pipeline's wall time, and a peak of at most the decompressed size + 16 MB.
#
# The log (text that compresses about as well as a real CI log) is generated in a temporary
# directory that is removed at the end; a stand-in kubectl there cats it from a fake pod tree.
#
#   bench/ci_logs.sh [size-MB] [runs]     (defaults 200 and 3)
#   BUILD_DIR=/path/to/build bench/ci_logs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-200}
runs=${2:-3}
build=${BUILD_DIR:-build}

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v zstd >/dev/null || { echo "needs zstd" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target norvo >/dev/null
case $build in
  /*) norvo="$build/norvo" ;;
  *) norvo="$PWD/$build/norvo" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-ci-logs.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/pod"
log_path=/data/gitea/actions_log/hollin/norvo/2e/1326.log.zst
mkdir -p "$work/pod$(dirname "$log_path")"

# Log lines: a time stamp, a step, a repeated phrase and a little noise (hex), so the compressed
# file is a fair share of the text rather than nearly nothing.
python3 - "$size_mb" "$work/log" <<'PY'
import os, random, sys
size = int(sys.argv[1]) * 1024 * 1024
words = ["compiling", "linking", "running test", "downloading", "checking", "warning: unused",
         "PASS", "ok", "cache hit", "cache miss"]
rng = random.Random(42)
written = 0
with open(sys.argv[2], "w") as out:
    i = 0
    while written < size:
        lines = []
        for _ in range(10000):
            i += 1
            lines.append("2024-05-01T12:%02d:%02d.%06dZ [step %d] %s src/mod_%d/file_%d.cc %s\n" % (
                (i // 60000) % 60, (i // 1000) % 60, i % 1000000, i % 37, words[i % len(words)],
                rng.randrange(200), rng.randrange(5000), os.urandom(6).hex()))
        chunk = "".join(lines)
        out.write(chunk)
        written += len(chunk)
PY
zstd -q -3 "$work/log" -o "$work/pod$log_path"
decompressed=$(stat -c %s "$work/log")
compressed=$(stat -c %s "$work/pod$log_path")
rm "$work/log"

cat >"$work/bin/kubectl" <<SH
#!/bin/sh
# kubectl exec -n NS deployment/D -c C -- cat PATH, served from the fake pod tree.
exec cat "$work/pod\$9"
SH
chmod +x "$work/bin/kubectl"
kubectl_args=(exec -n dev deployment/forgejo -c forgejo -- cat "$log_path")

# Best wall seconds, best CPU seconds (user + system, children included) and largest peak RSS
# (KiB) over the runs of one command. On a shared machine the CPU figure is the steadier one.
measure() {
  local best="" cpu_best="" peak=0 i line wall user sys rss cpu
  for ((i = 0; i < runs; i++)); do
    if ! line=$(/usr/bin/time -f '%e %U %S %M' "$@" 2>&1 >/dev/null); then
      echo "failed: $* ($line)" >&2
      exit 1
    fi
    line=$(tail -n 1 <<<"$line")
    read -r wall user sys rss <<<"$line"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$wall; fi
    if [ -z "$cpu_best" ] || awk -v a="$cpu" -v b="$cpu_best" 'BEGIN { exit !(a < b) }'; then
      cpu_best=$cpu
    fi
    if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
  done
  echo "$best $cpu_best $peak"
}

read -r pipe_wall pipe_cpu pipe_rss < <(measure sh -c '"$0" "$@" | zstd -q -d --stdout -' \
  "$work/bin/kubectl" "${kubectl_args[@]}")
read -r norvo_wall norvo_cpu norvo_rss < <(measure env FORGEJO_TOKEN=bench PATH="$work/bin:$PATH" \
  "$norvo" ci logs --task 1326 --logs)

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1048576 }'; }
echo "log:        $(mb "$decompressed") MB decompressed, $(mb "$compressed") MB compressed; best of $runs runs"
printf 'pipeline:   %6.2f s wall, %5.2f s CPU, peak %7.1f MB  (kubectl-stand-in | zstd -d)\n' \
  "$pipe_wall" "$pipe_cpu" "$(mb $((pipe_rss * 1024)))"
printf 'norvo:      %6.2f s wall, %5.2f s CPU, peak %7.1f MB  (ci logs --task 1326 --logs)\n' \
  "$norvo_wall" "$norvo_cpu" "$(mb $((norvo_rss * 1024)))"
awk -v n="$norvo_wall" -v p="$pipe_wall" -v nc="$norvo_cpu" -v pc="$pipe_cpu" \
    -v r="$norvo_rss" -v d="$decompressed" 'BEGIN {
  printf "wall ratio: %.2fx the pipeline (goal <= 1.2x); CPU ratio %.2fx\n", (p > 0 ? n / p : 0),
    (pc > 0 ? nc / pc : 0)
  printf "peak:       %.1f MB over the decompressed size (goal <= 16 MB)\n", (r * 1024 - d) / 1048576
}'
