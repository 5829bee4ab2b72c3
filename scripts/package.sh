#!/usr/bin/env bash
# Builds the Debian package of norvo from a build without sanitizers and prints its path:
# build/packages/norvo_<version>_<arch>.deb. The package installs the binary in /usr/bin, the
# completion scripts, the man pages and the systemd units (see the README, "Install").
#
#   scripts/package.sh
#   BUILD_DIR=/path/to/build scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/setup.sh </dev/null
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DNORVO_TESTS=OFF >/dev/null
fi
if grep -q '^NORVO_SANITIZE:STRING=.' "$build/CMakeCache.txt"; then
  echo "package: $build is built with sanitizers; package a plain build" >&2
  exit 1
fi
cmake --build "$build" >/dev/null
# "CPack: - package: /abs/path/norvo_0.1.0_amd64.deb generated."
out=$(cd "$build" && cpack -G DEB 2>&1) || { echo "$out" >&2; exit 1; }
package=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$out")
[ -f "$package" ] || { echo "$out" >&2; echo "package: cpack named no package" >&2; exit 1; }
echo "$package"
