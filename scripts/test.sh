#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: all of them under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests also under ThreadSanitizer; then a short run
# of every fuzz target. Warnings are errors throughout.
#
#   scripts/test.sh           the full run (what CI runs)
#   scripts/test.sh --quick   the plain build and the unit tests only, for a fast loop
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

bash scripts/setup.sh

jobs=$(nproc)
# Cached compilations are shared between checkouts in different folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

if $quick; then
  echo "== quick: plain build with the tests (build-quick/), unit tests without packaging"
  cmake -S . -B build-quick -G Ninja -DNORVO_WERROR=ON >/dev/null
  cmake --build build-quick -j"$jobs"
  (cd build-quick && ctest --output-on-failure -j"$jobs" -LE packaging)
  echo "== quick run passed"
  exit 0
fi

echo "== plain build (build/norvo)"
cmake -S . -B build -G Ninja -DNORVO_TESTS=OFF -DNORVO_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
echo "== installing and packaging the plain build"
(cd build && ctest --output-on-failure -L packaging)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
cmake -S . -B build-asan -G Ninja -DNORVO_SANITIZE=address,undefined -DNORVO_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs")

echo "== ThreadSanitizer: concurrency tests"
cmake -S . -B build-tsan -G Ninja -DNORVO_SANITIZE=thread -DNORVO_CONCURRENCY_TESTS_ONLY=ON -DNORVO_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs"
(cd build-tsan && ctest --output-on-failure -L concurrency)

echo "== fuzzing: every target replays its seeds, then fuzzes for 15 s"
bash scripts/fuzz.sh 15
echo "== all tests passed"
