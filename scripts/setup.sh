#!/usr/bin/env bash
# Installs the Debian packages norvo needs to build and test. As root it runs apt-get;
# otherwise it prints the apt-get line to run. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libyaml-cpp-dev libutf8proc-dev libfmt-dev
  libgtest-dev googletest libsqlite3-dev libssl-dev libpq-dev postgresql-15 libsimdjson-dev
  zstd openssl ca-certificates iproute2 util-linux python3 procps time
  dpkg-dev file man-db groff-base systemd
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  chromium prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: missing packages; run as root:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
