#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, with
# g++ and with clang; the robustness tests under UndefinedBehaviorSanitizer
# alone (allocation fault injection needs the C library's allocator, which
# AddressSanitizer replaces); and under ThreadSanitizer the module's
# concurrency test and the host library's and the bridge's tests (threads
# sharing one loaded module with converters of their own, the C API from
# eight threads, the bridge through iconv(3) from threads).
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --workflow --preset debug-asan --fresh
# clang's unoptimised vector code is slow under AddressSanitizer: a smaller
# share of the exhaustive sweep there (the g++ run above covers the usual one).
ICV_VERIFY_SWEEP=1/512 cmake --workflow --preset clang-asan --fresh

cmake --preset ubsan --fresh
cmake --build --preset ubsan --target icv_robust_tests icv_concurrency_tests \
  icv_alloc_fault_tests icvconv
ctest --preset ubsan -L robust

cmake --preset tsan --fresh
cmake --build --preset tsan --target icv_concurrency_tests icv_host_tests \
  icv_feeder_tests icv_capi_tests icv_lookup_tests icv_listing_tests \
  icv_names_tests icv_bridge_tests icv_bridge_loading_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --preset tsan -L 'concurrency|host|bridge'
