#!/usr/bin/env bash
# Cross builds of the module and its behaviour tests for s390x (a big-endian
# host) and aarch64, with UndefinedBehaviorSanitizer, run through ctest under
# qemu-user. The host library, converter and bridge are left out there.
set -euo pipefail
cd "$(dirname "$0")/../.."
for arch in s390x aarch64; do
  start=$(date +%s)
  cmake --workflow --preset "cross-$arch" --fresh
  echo "=== cross-$arch passed in $(( $(date +%s) - start ))s"
done
