#!/usr/bin/env bash
# Builds the benchmarks and prints the conversion speed table: bytes per
# second of every rival on every input, and the time ratios of this module to
# memcpy, glibc iconv(3) and ICU.
#
#   scripts/bench.sh [--preset bench|bench-clang] [--cpu N] [--quick]
#                    [--filter REGEX] [--reps N] [--min-time SECONDS]
#                    [--from CSV]
#
# The benchmark runs on one core (taskset), each case repeated, and the table
# uses the fastest repetition of each. Repetitions run in random order across
# all cases, so that a disturbed stretch of time does not hit every
# repetition of one case. --quick runs the 16 KiB and 1 MiB inputs and the
# tiny calls only; tiny calls (ns per call) get a table of their own. Raw
# results are kept in build/<preset>/bench.csv; --from prints the tables of
# such a file again, without building or running anything.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=bench
cpu=2
filter=""
reps=5
min_time=0.1
quick=0
from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --from) from=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$filter" ]; then
  if [ "$quick" = 1 ]; then filter='/(16K|1M|1ch|16ch|64ch)/'; else filter='.'; fi
fi

if [ -n "$from" ]; then
  csv=$from
else
  build="build/${preset}"
  cmake --preset "$preset" >/dev/null
  cmake --build "$build" --target icv_bench >/dev/null
  csv="${build}/bench.csv"

  echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)" \
       "($(grep -o -w -E 'avx512_vbmi2|avx512bw|avx2' /proc/cpuinfo | sort -u | tr '\n' ' ' | sed 's/ $//'))"
  echo "Compiler: $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "${build}/CMakeCache.txt")" \
       "$("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "${build}/CMakeCache.txt")" --version | head -n1)"
  echo "Pinned to CPU ${cpu}; fastest of ${reps} repetitions."
  echo

  taskset -c "$cpu" "${build}/bin/icv_bench" \
    --benchmark_filter="$filter" \
    --benchmark_repetitions="$reps" \
    --benchmark_min_time="$min_time" \
    --benchmark_report_aggregates_only="$([ "$reps" -gt 1 ] && echo true || echo false)" \
    --benchmark_enable_random_interleaving="$([ "$reps" -gt 1 ] && echo true || echo false)" \
    --benchmark_format=csv 2>/dev/null >"$csv"
fi

# name,iterations,real_time,cpu_time,time_unit,... ; names are
# <rival>/<kind>_<order>/<size>/real_time[_min].
awk -F, -v reps="$reps" '
  function bytes(size) {
    if (size ~ /K$/) return substr(size, 1, length(size) - 1) * 1024
    if (size ~ /M$/) return substr(size, 1, length(size) - 1) * 1048576
    return size
  }
  function gbps(r, i) { return (r SUBSEP i) in t ? sprintf("%.2f", bytes(sz[i]) / t[r, i] / 1000) : "-" }
  function ratio(a, b, i) {
    return ((a SUBSEP i) in t && (b SUBSEP i) in t) ? sprintf("%.2f", t[a, i] / t[b, i]) : "-"
  }
  NR > 1 && $1 ~ /^"/ {
    name = $1; gsub(/"/, "", name)
    if (reps > 1 && name !~ /_min$/) next
    n = split(name, part, "/")
    rival = part[1]; input = part[2] "/" part[3]
    us = $3; unit = $5; gsub(/"/, "", unit)
    if (rival ~ /^tiny_/) {
      # ns per call of a few characters, in a table of their own
      ns = us; if (unit == "us") ns *= 1000; else if (unit == "ms") ns *= 1000000
      if (!(input in tseen)) {
        tseen[input] = 1; torder[++tinputs] = input
        # Rows by kind and characters per call.
        split(part[2], tk, "_")
        tkey[input] = index("ascii cjk   mixed supp", tk[1]) * 1000 + part[3]
        for (j = tinputs; j > 1 && tkey[torder[j - 1]] > tkey[input]; j--) torder[j] = torder[j - 1]
        torder[j] = input
      }
      tiny[rival, input] = ns
      next
    }
    if (!(input in seen)) {
      seen[input] = 1; order[++inputs] = input; sz[input] = part[3]
      # Rows by size, kind and byte order, whatever order the runs came in.
      split(part[2], ko, "_")
      key[input] = bytes(part[3]) * 100 + index("ascii cjk   mixed supp", ko[1]) + (ko[2] == "le")
      for (j = inputs; j > 1 && key[order[j - 1]] > key[input]; j--) order[j] = order[j - 1]
      order[j] = input
    }
    # time in microseconds
    if (unit == "ns") us /= 1000; else if (unit == "ms") us *= 1000; else if (unit == "s") us *= 1000000
    t[rival, input] = us
  }
  END {
    nr = split("icv icv_4k icv_256 icv_oneshot scalar scalar_oneshot icv_le scalar_le glibc icu memcpy", rivals, " ")
    print "Input bytes per second (GB/s, 10^9 bytes of UTF-32 input per second)"
    print ""
    printf "| input |"; for (j = 1; j <= nr; j++) printf " %s |", rivals[j]; print ""
    printf "|---|"; for (j = 1; j <= nr; j++) printf "---:|"; print ""
    for (k = 1; k <= inputs; k++) {
      i = order[k]; printf "| %s |", i
      for (j = 1; j <= nr; j++) printf " %s |", gbps(rivals[j], i)
      print ""
    }
    print ""
    print "Time ratios (icv: whole-buffer call; a/b = time of a over time of b, lower is faster for a)"
    print ""
    print "| input | icv/memcpy | glibc/icv | icu/icv | icv/icv_256 | icv/icv_4k | icv_oneshot/icv | scalar_oneshot/scalar | glibc/icv_oneshot | glibc/scalar | icu/scalar |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (k = 1; k <= inputs; k++) {
      i = order[k]
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", i,
        ratio("icv", "memcpy", i), ratio("glibc", "icv", i), ratio("icu", "icv", i),
        ratio("icv", "icv_256", i), ratio("icv", "icv_4k", i),
        ratio("icv_oneshot", "icv", i), ratio("scalar_oneshot", "scalar", i),
        ratio("glibc", "icv_oneshot", i), ratio("glibc", "scalar", i), ratio("icu", "scalar", i)
    }
    if (tinputs > 0) {
      print ""
      print "Tiny calls (ns per call of N characters; stream calls walk through a 16 KiB text)"
      print ""
      print "| input | tiny_stream | tiny_oneshot | tiny_scalar |"
      print "|---|---:|---:|---:|"
      for (k = 1; k <= tinputs; k++) {
        i = torder[k]; printf "| %s |", i
        n = split("tiny_stream tiny_oneshot tiny_scalar", tr, " ")
        for (j = 1; j <= n; j++) printf " %s |", ((tr[j] SUBSEP i) in tiny) ? sprintf("%.1f", tiny[tr[j], i]) : "-"
        print ""
      }
    }
  }' "$csv"
