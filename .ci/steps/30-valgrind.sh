#!/usr/bin/env bash
# Valgrind memcheck over the behaviour tests of the default build (which
# scripts/test.sh has just made; built here when missing): no invalid access,
# no use of uninitialised bytes, no leak. The allocation fault test is left
# out: valgrind replaces the allocator it interposes.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/default
if [ ! -x "$build/bin/icv_robust_tests" ]; then
  cmake --preset default
  cmake --build --preset default
fi
# Smaller runs of the long generic tests: valgrind is some 30 times slower.
export ICV_TEST_CONCURRENCY_ROUNDS=200
vg=(valgrind --tool=memcheck -q --error-exitcode=99 --leak-check=full
    --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible)
status=0
for test in "$build"/bin/icv_*_tests; do
  args=(--gtest_brief=1)
  case "$(basename "$test")" in
    icv_alloc_fault_tests) continue ;;
    # A child forked from under valgrind carries valgrind's memory in its
    # peak resident size, so the converter's memory bound cannot hold there.
    icv_cli_tests) args+=(--gtest_filter=-Cli.BoundedMemoryOnALargeStreamedInput) ;;
    # The C API's test is a C program: it takes the sample it converts.
    icv_capi_tests) args=(samples/multilingual.utf32) ;;
  esac
  echo "--- valgrind $(basename "$test")"
  start=$(date +%s)
  "${vg[@]}" "$test" "${args[@]}" || status=1
  echo "    $(( $(date +%s) - start ))s"
done
exit $status
