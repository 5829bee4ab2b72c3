#!/usr/bin/env bash
# scripts/package.sh builds the .deb of a build tree; its control data and contents are checked,
# and as root it is installed with dpkg -i, its norvo run and the package removed again.
#   deb_test.sh <build-dir>
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "SKIP: dpkg-deb is not installed: no Debian system"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/norvo-deb.XXXXXX")
installed=""
cleanup() {
  if [ -n "$installed" ]; then dpkg -r norvo >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

package=$(BUILD_DIR="$build" bash "$source_dir/scripts/package.sh")
info=$(dpkg-deb --info "$package")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = norvo ] || fail "Package: $(field Package)"
depends=$(field Depends)
# libcurl4, libsqlite3-0, libpq5 and libssl3 (libcrypto) are opened at run time, so only naming
# them keeps them installed; the others come from the libraries the binary links.
for dep in "libcurl4 (>= 7.85.0)" "libsqlite3-0 (>= 3.37.0)" libpq5 "libssl3 (>= 3.0.0)" libc6 \
    libstdc++6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
[ "$(field Recommends)" = zstd ] || fail "Recommends: $(field Recommends)"
[ "$(field Suggests)" = kubectl ] || fail "Suggests: $(field Suggests)"

contents=$(dpkg-deb --contents "$package" | awk '{print $6}')
for file in ./usr/bin/norvo ./usr/share/bash-completion/completions/norvo \
  ./usr/share/zsh/vendor-completions/_norvo ./usr/share/fish/vendor_completions.d/norvo.fish \
  ./usr/share/man/man1/norvo.1 ./usr/share/man/man1/norvo-dispatcher-run.1 \
  ./usr/lib/systemd/system/norvo-dispatcher.service ./usr/lib/systemd/system/norvo-relay.service; do
  grep -qx -- "$file" <<<"$contents" || fail "the package lacks $file"
done
dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/lib/systemd/system/norvo-dispatcher.service |
  grep -qx 'ExecStart=/usr/bin/norvo dispatcher run $NORVO_DISPATCHER_FLAGS' ||
  fail "the packaged dispatcher unit does not start /usr/bin/norvo"
echo "$package: control data and contents as expected"

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: dpkg -i skipped (it runs as root in CI)"
  exit 0
fi
# One test run at a time on a machine installs and removes the package; a norvo package the
# test did not install is left alone.
exec 9>/tmp/norvo-deb-test.lock
flock -w 300 9 || fail "another run holds /tmp/norvo-deb-test.lock"
if dpkg-query -W -f='${Status}' norvo 2>/dev/null | grep -q 'install ok installed'; then
  echo "a norvo package is installed already: dpkg -i skipped, so as not to replace it"
  exit 0
fi
installed=yes
dpkg -i "$package" >"$work/dpkg.out" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.out")"
want=$("$build/norvo" --version)
got=$(/usr/bin/norvo --version) || fail "/usr/bin/norvo --version failed"
[ "$got" = "$want" ] || fail "installed norvo says '$got', the build '$want'"
dpkg -r norvo >"$work/dpkg.out" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.out")"
installed=""
[ ! -e /usr/bin/norvo ] || fail "/usr/bin/norvo is left after dpkg -r"
echo "dpkg -i installed it, /usr/bin/norvo --version printed '$got', dpkg -r removed it"
