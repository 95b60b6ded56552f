#!/usr/bin/env bash
# Checks that clang's thread-safety analysis sees the lock annotations: the
# right uses of lock_uses.cpp compile, and each locking fault is an error.
# Usage: lock_check.sh <clang++> <source dir>
set -uo pipefail
compiler="$1"
source_dir="$2"
compile() {
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror \
    -I"$source_dir/src/brox" -DCASE="$1" \
    "$source_dir/tests/runtime/lock_check/lock_uses.cpp" 2>&1
}
failed=0
if ! output=$(compile 0); then
  echo "right uses were rejected:"
  echo "$output"
  failed=1
fi
for case in 1 2 3 4 5 6; do
  if compile "$case" >/dev/null; then
    echo "case $case: the locking fault compiled"
    failed=1
  fi
done
exit "$failed"
