#!/usr/bin/env bash
# Start-up time of `norvo --help` beside a plain C++ hello-world built with the same compiler
# and flags. Prints the mean wall time per run of each. Uses hyperfine when it is installed,
# otherwise a timed loop.
#
#   bench/startup.sh [runs]          (default 300)
#   BUILD_DIR=/path/to/build bench/startup.sh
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
[ ${#compile[@]} -gt 0 ] || { echo "cannot find how $build compiles src/main.cc" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
"${compile[@]}" bench/hello.cc -o "$work/hello"

case $build in
  /*) norvo="$build/norvo" ;;
  *) norvo="$PWD/$build/norvo" ;;
esac
echo "compiled with: ${compile[*]}"
echo "runs:     $runs"

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$runs" "$work/hello" "$norvo --help"
  exit 0
fi

# Mean wall time per run in microseconds, output discarded.
mean_us() {
  local i start end
  for ((i = 0; i < 20; i++)); do "$@" >/dev/null; done  # warm the caches
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

hello_us=$(mean_us "$work/hello")
norvo_us=$(mean_us "$norvo" --help)
printf 'hello-world:   %6d us per run\n' "$hello_us"
printf 'norvo --help:  %6d us per run\n' "$norvo_us"
printf 'difference:    %6d us per run\n' "$((norvo_us - hello_us))"
