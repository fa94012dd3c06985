#!/usr/bin/env bash
# A longer local fuzzing campaign: builds the fuzz preset (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every target with
# several workers for a given time, growing a working corpus per target in
# fuzz/corpus-work/ (not committed; merge finds worth keeping into
# fuzz/corpus/ by hand with -merge=1).
#
#   scripts/fuzz-campaign.sh [minutes per target, default 30] [workers, default 4] [targets]
#
# Targets (default: every fuzz/*_fuzz.cpp) run one after another, each with all the
# workers. Crashes land in
# fuzz/corpus-work/<target>/artifacts/ with the reproducer on the log.
# ICV_FUZZ_BUILD_DIR picks another build directory (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
workers=${2:-4}
all_targets=""
for source in fuzz/*_fuzz.cpp; do
  all_targets="$all_targets $(basename "$source" .cpp)"
done
targets=${3:-${all_targets# }}
if [ "$minutes" -lt 1 ] || [ "$workers" -lt 1 ]; then
  echo "usage: $0 [minutes >= 1] [workers >= 1] [targets]" >&2
  exit 2
fi
build=${ICV_FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build" -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_targets
status=0
for target in $targets; do
  work="fuzz/corpus-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "=== $target: $workers workers for $minutes min"
  "$build/bin/$target" "$work/corpus" "fuzz/corpus/$target" \
    -max_total_time=$((minutes * 60)) -jobs="$workers" -workers="$workers" \
    -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" >"$work/log.txt" 2>&1 || status=1
  # The job logs (fuzz-N.log) are written in the working directory.
  for log in fuzz-*.log; do
    [ -e "$log" ] || continue
    mv "$log" "$work/"
  done
  grep -h "stat::number_of_executed_units" "$work"/fuzz-*.log 2>/dev/null |
    awk -v t="$target" '{n += $2} END {print t ": " n " inputs run"}'
  ls "$work/artifacts" | head
done
exit $status
