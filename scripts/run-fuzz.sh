#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (the "fuzz" preset) and runs each
# for a bounded time over its corpus. New inputs go to a temporary folder;
# the corpus in the repository is only read.
# Usage: scripts/run-fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target irc_line_fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/irc_line"
build/fuzz/bin/irc_line_fuzz -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/irc_line" tests/irc/corpus
