#!/usr/bin/env bash
# Installs the Debian packages the project needs (idempotent; run as root or
# with sudo available). Only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libsqlite3-dev sqlite3
  libpq-dev postgresql postgresql-contrib
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  ngircd
  inspircd atheme-services
  iproute2 nftables procps binutils strace
  libcpp-httplib-dev libsodium-dev nlohmann-json3-dev chromium chromium-driver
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
# The IRC packages start system daemons (ngircd and inspircd on port 6667,
# atheme-services linking to them; postgresql its cluster); the tests run their own.
for daemon in ngircd inspircd atheme-services postgresql; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$daemon" 2>/dev/null || true; fi
  $SUDO service "$daemon" stop 2>/dev/null || true
done
