#!/usr/bin/env bash
# Installs the Debian packages the project needs (idempotent; run as root or
# with sudo available). Only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  ngircd
  iproute2 nftables procps binutils strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# ngircd's package starts a system daemon on port 6667; the tests run their own.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now ngircd 2>/dev/null || true; fi
$SUDO service ngircd stop 2>/dev/null || true
