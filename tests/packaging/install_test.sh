#!/usr/bin/env bash
# `cmake --install <build> --prefix <temporary directory>`, then what was installed is used as a
# user would: the binary, the bash completion script loaded as bash-completion loads it, and the
# man pages.
#   install_test.sh <build-dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvo-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/norvo \
  share/bash-completion/completions/norvo share/zsh/site-functions/_norvo \
  share/fish/vendor_completions.d/norvo.fish \
  share/man/man1/norvo.1 share/man/man1/norvo-agent-slot-info.1 share/man/man1/norvo-version.1 \
  lib/systemd/system/norvo-dispatcher.service lib/systemd/system/norvo-relay.service; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
[ -x "$prefix/bin/norvo" ] || fail "bin/norvo is not executable"
! compgen -G "$prefix/share/man/man1/*__*" >/dev/null || fail "a hidden command has a man page"
grep -qx "ExecStart=$prefix/bin/norvo dispatcher run \$NORVO_DISPATCHER_FLAGS" \
  "$prefix/lib/systemd/system/norvo-dispatcher.service" || fail "the dispatcher unit names another binary"

norvo=$prefix/bin/norvo
version=$("$norvo" --version)
[[ $version =~ ^norvo\ version\ [0-9]+\.[0-9]+\.[0-9]+\ \(.+\)$ ]] || fail "--version printed '$version'"
[ "$("$norvo" version)" = "$version" ] || fail "version and --version differ"
help=$("$norvo" --help)
[[ $help == "KELM norvo monorepo toolkit"$'\n'* ]] || fail "--help printed '$help'"

# The installed script, sourced the way bash-completion loads it, with the installed binary on
# PATH, completing "norvo ag".
offered=$(PATH="$prefix/bin:$PATH" bash --norc --noprofile -c '
  source "$1" || exit 9
  complete -p norvo >/dev/null || exit 8
  COMP_WORDS=(norvo ag); COMP_CWORD=1
  __norvo_complete
  printf "%s\n" "${COMPREPLY[@]}"' bash "$prefix/share/bash-completion/completions/norvo")
[ "$offered" = agent ] || fail "bash completed 'norvo ag' to '$offered'"

# Every page through groff with all warnings on (any mistake in the roff shows), then one as
# man shows it.
pages=("$prefix"/share/man/man1/*.1)
groff -man -Tutf8 -ww -z "${pages[@]}" 2>"$prefix/groff.err" || fail "groff failed: $(cat "$prefix/groff.err")"
[ ! -s "$prefix/groff.err" ] || fail "groff warned: $(cat "$prefix/groff.err")"
text=$(MANWIDTH=100 man -l "$prefix/share/man/man1/norvo-agent-slot-info.1")
[[ $text == *NAME*SYNOPSIS*DESCRIPTION*OPTIONS* ]] || fail "slot-info page: '$text'"
grep -q '^ *norvo agent slot-info \[flags\]$' <<<"$text" || fail "slot-info page: '$text'"
grep -q -- '--help' <<<"$text" || fail "slot-info page lists no --help: '$text'"
echo "installed into $prefix; ${#pages[@]} man pages render without warnings"
