#!/usr/bin/env bash
# Installs what is missing, builds (Release), and runs the whole test suite.
# Usage: scripts/run-tests.sh [preset]   (release, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
# The plug-in once more with clang, which checks every printf-style call's
# format and every lock annotation (build only).
if [ "$preset" = release ]; then
  cmake --preset clang >/dev/null
  cmake --build --preset clang -j"$(nproc)"
fi
ctest --preset "$preset" -j"$(nproc)"
if [ -x scripts/run-fuzz.sh ] && [ "$preset" = release ]; then scripts/run-fuzz.sh; fi
