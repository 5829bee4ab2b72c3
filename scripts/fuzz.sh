#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-16 and libc++, under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each: first every file of its seed corpus
# fuzz/corpus/<target>/ as a regression test, then fuzzing for SECONDS (default 60) with its
# dictionary fuzz/<target>.dict when there is one. New corpus entries, crash reproducers and logs
# are kept in the work directory, <build>/work/<target>/. Prints per target the executions,
# executions per second, coverage and each crash with the path of its reproducer; exits 1 when a
# seed fails or fuzzing finds a crash. FUZZ_JOBS targets run at once (default: one per core).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]       (default: 60 s, every target)
#   FUZZ_BUILD_DIR=build-fuzz  FUZZ_CXX=clang++-16  FUZZ_JOBS=1  FUZZ_ARGS="-max_len=65536"
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}
jobs=${FUZZ_JOBS:-$(nproc)}
read -r -a extra <<<"${FUZZ_ARGS:-}"

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" --target "$@"
  targets=("$@")
else
  cmake --build "$build"
  read -r -a targets <"$build/targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

# Replays the seeds of target $1, then fuzzes it; leaves one summary line in its work directory
# and returns non-zero on a failure.
fuzzOne() {
  local t=$1 bin="$build/$1" seeds="fuzz/corpus/$1" work="$build/work/$1"
  mkdir -p "$work/corpus"
  rm -f "$work/summary"
  local dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi

  local seedFiles=()
  while IFS= read -r -d '' f; do seedFiles+=("$f"); done < <(find "$seeds" -type f -print0 | sort -z)
  if [ ${#seedFiles[@]} -gt 0 ] && ! "$bin" "${seedFiles[@]}" >"$work/seeds.log" 2>&1; then
    printf '%-20s SEED FAILED: %s\n' "$t" \
      "$(grep -m 1 -E 'property failed|ERROR: |runtime error' "$work/seeds.log" || echo "see $work/seeds.log")" \
      >"$work/summary"
    echo "log: $work/seeds.log" >>"$work/summary"
    return 1
  fi

  local status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "${dict[@]}" "${extra[@]}" "$work/corpus" "$seeds" \
    >"$work/fuzz.log" 2>&1 || status=$?
  local execs rate cov corpus result=ok
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/fuzz.log" | tail -n 1 || true)
  corpus=$(find "$work/corpus" -type f | wc -l)
  if [ "$status" -ne 0 ]; then
    result="CRASH, reproducer: $(sed -n 's/.*Test unit written to //p' "$work/fuzz.log" | tail -n 1)"
  fi
  printf '%-20s %10s execs %7s exec/s  %-20s corpus %5s  %s\n' "$t" "${execs:-?}" "${rate:-?}" \
    "${cov:-cov: ?}" "$corpus" "$result" >"$work/summary"
  if [ "$status" -ne 0 ]; then
    grep -m 5 -E 'property failed|ERROR: |runtime error' "$work/fuzz.log" >>"$work/summary" || true
    echo "log: $work/fuzz.log" >>"$work/summary"
    return 1
  fi
}

echo "== fuzzing ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzzOne "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

for t in "${targets[@]}"; do
  cat "$build/work/$t/summary" 2>/dev/null || echo "$t: no result"
done
exit "$failed"
