#!/usr/bin/env bash
# Installs what is missing, builds build/norvo and shows what it can do.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DNORVO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
./build/norvo --help
