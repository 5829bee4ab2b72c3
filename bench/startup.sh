#!/usr/bin/env bash
# Start-up time of the commands that run most often and make no network call (`norvo --help`,
# `norvo agent slot-info` in a slot worktree) beside /bin/true and a plain C++ hello-world built
# with the same compiler and flags, all in one run so the figures share the machine's load.
# Prints each command's median wall time and its ratio to /bin/true, the same for the CPU time
# each run costs (user + system, which a busy machine disturbs less), then the shared libraries
# the binary maps at start-up and the dynamic loader's own time.
#
# A second hello-world linked with the SQLite and crypto libraries (when their run-time files are
# installed) shows what linking those directly would add to every start.
#
#   bench/startup.sh [runs]                       (default 300)
#   BUILD_DIR=/path/to/build bench/startup.sh
#   NORVO_BIN=/path/to/other/norvo bench/startup.sh   (time another binary, e.g. an older build,
#                                                      beside the same references)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
build=${BUILD_DIR:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target norvo >/dev/null

# Compile the baseline with the very command line that compiles src/main.cc (compiler, build
# type, standard, warnings, sanitizers), minus its dependency-file and output options.
read -r -a main_compile < <(ninja -C "$build" -t commands norvo | grep -m1 -- ' -c [^ ]*src/main\.cc$')
compile=()
for ((i = 0; i < ${#main_compile[@]}; i++)); do
  case ${main_compile[i]} in
    -MD) ;;
    -MT | -MF | -o | -c) i=$((i + 1)) ;;
    *) compile+=("${main_compile[i]}") ;;
  esac
done
# A compiler launcher (ccache) is not part of what the program is built with.
case ${compile[0]##*/} in ccache | sccache) compile=("${compile[@]:1}") ;; esac
[ ${#compile[@]} -gt 0 ] || { echo "cannot find how $build compiles src/main.cc" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${compile[@]}" bench/hello.cc -o "$work/hello"

# The same hello-world with the libraries linked in (and kept although it calls nothing in them).
extra_libs=()
for lib in libsqlite3.so.0 libcrypto.so.3; do
  path=$("${compile[0]}" -print-file-name="$lib")
  [ "$path" != "$lib" ] && extra_libs+=("$path")
done
hello_libs=""
if [ ${#extra_libs[@]} -eq 2 ]; then
  "${compile[@]}" bench/hello.cc -o "$work/hello-sqlite3-crypto" -Wl,--no-as-needed "${extra_libs[@]}"
  hello_libs="$work/hello-sqlite3-crypto"
fi

if [ -n "${NORVO_BIN:-}" ]; then
  norvo=$(realpath "$NORVO_BIN")
else
  norvo=$(realpath "$build/norvo")
fi
# slot-info derives the slot from the working directory's name.
slot="$work/norvo-slot-2"
mkdir "$slot"

echo "binary:   $norvo"
echo "compiled: ${compile[*]}"
echo "runs:     $runs"

names=(/bin/true hello-world)
commands=(/bin/true "$work/hello")
if [ -n "$hello_libs" ]; then
  names+=("hello-world + sqlite3 + crypto")
  commands+=("$hello_libs")
fi
names+=("norvo --help" "norvo agent slot-info")
commands+=("$norvo --help" "$norvo agent slot-info")

if command -v hyperfine >/dev/null 2>&1; then
  args=()
  for i in "${!names[@]}"; do args+=(--command-name "${names[i]}" "${commands[i]}"); done
  (cd "$slot" && hyperfine -N --warmup 20 --runs "$runs" --style basic \
    --export-json "$work/times.json" "${args[@]}") >"$work/hyperfine.txt"
  echo
  python3 - "$work/times.json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
print(f"{'command':34} {'median':>10} {'mean':>10}   vs /bin/true (median)")
for r in results:
    print(f"{r['command']:34} {r['median'] * 1e3:8.3f}ms {r['mean'] * 1e3:8.3f}ms   {r['median'] / base:6.2f}x")
EOF
else
  # Without hyperfine: mean wall time per run over a timed loop.
  echo "(hyperfine not installed: means of a timed loop instead of medians)"
  mean_us() {
    local i start end
    for ((i = 0; i < 20; i++)); do "$@" >/dev/null; done  # warm the caches
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
  }
  base=""
  for i in "${!names[@]}"; do
    read -r -a words <<<"${commands[i]}"
    us=$(cd "$slot" && mean_us "${words[@]}")
    base=${base:-$us}
    printf '%-34s %8d us   %s x\n' "${names[i]}" "$us" "$(awk -v a="$us" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
  done
fi

# CPU time (user + system) of each run, from the kernel's accounting of the child: on a busy
# machine wall time mostly measures waiting for a core, CPU time what the start-up itself costs.
echo
cmdfile="$work/commands.txt"
: >"$cmdfile"
for i in "${!names[@]}"; do printf '%s\t%s\n' "${names[i]}" "${commands[i]}" >>"$cmdfile"; done
(cd "$slot" && python3 - "$cmdfile" "$runs" <<'EOF'
import os, shlex, statistics, sys
runs = int(sys.argv[2])
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
devnull = os.open(os.devnull, os.O_WRONLY)
def cpu_us(argv):
    pid = os.fork()
    if pid == 0:
        os.dup2(devnull, 1)
        os.execv(argv[0], argv)
    _, _, usage = os.wait4(pid, 0)
    return (usage.ru_utime + usage.ru_stime) * 1e6
results = []
for name, command in rows:
    argv = shlex.split(command)
    for _ in range(10):
        cpu_us(argv)
    results.append((name, statistics.median(cpu_us(argv) for _ in range(runs))))
base = results[0][1]
print(f"{'command':34} {'CPU per run (median)':>20}   vs /bin/true")
for name, us in results:
    print(f"{name:34} {us:17.0f} us   {us / base:6.2f}x")
EOF
)

echo
echo "shared libraries mapped at start ($(ldd "$norvo" | wc -l)):"
ldd "$norvo" | awk '{print "  " $1}' | tr -d '\n' | sed 's/^ *//' | fold -s -w 100 | sed 's/^/  /'
echo
for args in "--help" "agent slot-info"; do
  # shellcheck disable=SC2086
  loader=$(cd "$slot" && LD_DEBUG=statistics "$norvo" $args 2>&1 >/dev/null |
    sed -n 's/.*total startup time in dynamic loader: *\(.*\)$/\1/p' | head -1)
  libcurl=$(cd "$slot" && LD_DEBUG=files "$norvo" $args 2>&1 >/dev/null | grep -c 'file=libcurl' || true)
  echo "norvo $args: dynamic loader ${loader:-?}; libcurl opened: $([ "$libcurl" -gt 0 ] && echo yes || echo no)"
done
