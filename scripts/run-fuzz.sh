#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each one for a
# bounded time. Usage: scripts/run-fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${BROX_FUZZ_SECONDS:-30}}"
cmake --preset fuzz >/dev/null
targets=()
for source in fuzz/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  targets+=("$(basename "$source" .cpp)")
done
[ ${#targets[@]} -gt 0 ] || exit 0
cmake --build build/fuzz -j2 --target "${targets[@]}"
for target in "${targets[@]}"; do
  # Absolute paths: targets that run commands work in a server folder of their own.
  corpus="$PWD/build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  # Seed inputs kept in the repository (tests/<first word>/corpus) are only read.
  seeds=()
  [ -d "tests/${target%%_*}/corpus" ] && seeds+=("$PWD/tests/${target%%_*}/corpus")
  # A dictionary the build made for the target (the chat target's holds the
  # configured command triggers).
  options=(-max_total_time="$seconds" -print_final_stats=1)
  [ -f "build/fuzz/bin/$target.dict" ] && options+=(-dict="$PWD/build/fuzz/bin/$target.dict")
  echo "fuzzing $target for ${seconds}s"
  BROX_FUZZ_COMMAND_REPORT=1 "build/fuzz/bin/$target" "${options[@]}" "$corpus" "${seeds[@]}" \
    >"build/fuzz/$target.log" 2>&1 || { tail -50 "build/fuzz/$target.log"; exit 1; }
  # The final figures, and for the chat target how many commands it reached.
  grep -h -E "^stat::|^commands reached" "build/fuzz/$target.log" || true
done
