#!/usr/bin/env bash
# Cross builds of the module and its behaviour tests for s390x (a big-endian
# host) and aarch64, with UndefinedBehaviorSanitizer, run through ctest under
# qemu-user. The host library, converter and bridge are left out there. clang
# builds the aarch64 modules too, warning-free as every build is (their
# behaviour is the g++ build's to test).
set -euo pipefail
cd "$(dirname "$0")/../.."
for arch in s390x aarch64; do
  start=$(date +%s)
  cmake --workflow --preset "cross-$arch" --fresh
  echo "=== cross-$arch passed in $(( $(date +%s) - start ))s"
  # Which kernel families its checks ran under qemu, for CI's summary.
  ctest --test-dir "build/cross-$arch" -R '^kernel_coverage$' -V 2>/dev/null |
    sed -n 's/^[0-9]*: \(kernel families .*\)$/\1 (under qemu)/p' |
    tee -a "${ICV_CI_SUMMARY:-/dev/null}"
done
start=$(date +%s)
cmake --preset cross-aarch64-clang --fresh >/dev/null
cmake --build --preset cross-aarch64-clang
echo "=== cross-aarch64-clang built in $(( $(date +%s) - start ))s"
