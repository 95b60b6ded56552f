#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: hostsim with the
# plug-in and the sample configuration playing a short scripted match.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
root="$PWD"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$root/config" "$work/config"
cd "$work"
"$root/build/release/bin/hostsim" --scenario "$root/scripts/demo.scenario"
