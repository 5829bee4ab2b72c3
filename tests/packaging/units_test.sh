#!/usr/bin/env bash
# The systemd units as installed (naming the installed binary) pass `systemd-analyze verify`,
# which checks every directive, that ExecStart names an executable and that the documented man
# page exists; and they carry the hardening they were written with.
#   units_test.sh <build-dir>
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd; scripts/setup.sh installs it)"
  exit 77
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvo-units.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
units=("$prefix"/lib/systemd/system/norvo-dispatcher.service "$prefix"/lib/systemd/system/norvo-relay.service)
if ! MANPATH="$prefix/share/man" systemd-analyze verify "${units[@]}" >"$prefix/verify.out" 2>&1 ||
  [ -s "$prefix/verify.out" ]; then
  fail "systemd-analyze verify: $(cat "$prefix/verify.out")"
fi

for unit in "${units[@]}"; do
  for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" \
    SystemCallFilter=@system-service Restart=on-failure; do
    grep -qx "$line" "$unit" || fail "${unit##*/} lacks $line"
  done
done
dispatcher=${units[0]} relay=${units[1]}
grep -qx 'EnvironmentFile=/etc/norvo/dispatcher.env' "$dispatcher" || fail "dispatcher: no env file"
grep -qx 'StateDirectory=norvo-dispatcher' "$dispatcher" || fail "dispatcher: no state directory"
grep -qx 'StateDirectory=norvo-relay' "$relay" || fail "relay: no state directory"
grep -qx 'LoadCredential=webhook-secret:/etc/norvo/relay-webhook-secret' "$relay" || fail "relay: no credential"
grep -qx "ExecStart=$prefix/bin/norvo relay run --db /var/lib/norvo-relay/norvo-relay.db --secret-file \${CREDENTIALS_DIRECTORY}/webhook-secret \$NORVO_RELAY_FLAGS" \
  "$relay" || fail "relay: ExecStart is '$(grep ExecStart "$relay")'"
echo "systemd-analyze verify accepts ${units[*]##*/}"
