#!/usr/bin/env bash
# Fuzzing: builds the fuzz preset (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target from its seed
# corpus for a bounded time, two at a time. ICV_FUZZ_SECONDS sets the time
# per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${ICV_FUZZ_SECONDS:-60}
build=build/fuzz
cmake --preset fuzz --fresh -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
  local target=$1
  mkdir -p "$work/$target/corpus"
  if "$build/bin/$target" "$work/$target/corpus" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -max_len=4096 -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/" >"$work/$target.log" 2>&1; then
    echo "--- $target: $(grep -h 'stat::number_of_executed_units' "$work/$target.log" |
      awk '{print $2}') inputs in ${seconds}s, no failure"
  else
    echo "--- $target FAILED"
    tail -n 60 "$work/$target.log"
    for crash in "$work/$target"/crash-* "$work/$target"/leak-* "$work/$target"/timeout-*; do
      [ -e "$crash" ] || continue
      echo "input $(basename "$crash"): $(od -An -tx1 -v "$crash" | tr -d '\n')"
    done
    return 1
  fi
}

status=0
targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for t in "${targets[@]:i:2}"; do
    run_target "$t" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
done
exit $status
