#!/usr/bin/env bash
# Checks that clang checks the formats of the printf-style senders: the
# right calls of format_calls.cpp compile, and each wrong call is an error.
# Usage: format_check.sh <clang++> <source dir>
set -uo pipefail
compiler="$1"
source_dir="$2"
compile() {
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wformat=2 -Werror \
    -I"$source_dir/include" -I"$source_dir/src/brox" -DCASE="$1" \
    "$source_dir/tests/format/format_calls.cpp" 2>&1
}
failed=0
if ! output=$(compile 0); then
  echo "right calls were rejected:"
  echo "$output"
  failed=1
fi
for case in 1 2 3 4 5 6 7 8 9; do
  if compile "$case" >/dev/null; then
    echo "case $case: the wrong call compiled"
    failed=1
  fi
done
exit "$failed"
