#!/usr/bin/env bash
# Checks that the build refuses an upward include: for every layer, a probe
# that includes a header of the layer above must fail to compile with that
# header not found, and the same probe including a header of its own layer
# must compile (so the failure is the include, not the probe's set-up).
# Usage: layer_check.sh <cmake> <build dir> <layer>...
set -uo pipefail
cmake="$1"
build_dir="$2"
shift 2
failed=0
for layer in "$@"; do
  if ! output=$("$cmake" --build "$build_dir" --target "brox_layer_probe_${layer}_own" 2>&1); then
    echo "layer $layer: a header of its own layer was not found:"
    echo "$output" | grep -E "error" | head -5
    failed=1
  fi
  output=$("$cmake" --build "$build_dir" --target "brox_layer_probe_${layer}_up" 2>&1)
  if [ $? -eq 0 ]; then
    echo "layer $layer: an include of the layer above compiled"
    failed=1
  elif ! echo "$output" | grep -qE "No such file or directory|file not found"; then
    echo "layer $layer: the upward probe failed, but not for its include:"
    echo "$output" | grep -E "error" | head -5
    failed=1
  fi
done
exit "$failed"
