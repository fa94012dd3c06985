#!/usr/bin/env bash
# Builds the benchmarks and prints the conversion speed tables: bytes per
# second of every rival on every input, the time ratios of this module to
# its floors (the truncating copy of its kernel family's instruction set, the
# stand-in module for tiny calls), to simdutf, to another build of it, to
# memcpy, glibc iconv(3) and ICU, and one table per kernel family measured.
#
#   scripts/bench.sh [--preset bench|bench-clang] [--build DIR] [--cpus LIST]
#                    [--quick] [--filter REGEX] [--reps N] [--min-time SECONDS]
#                    [--simdutf DIR] [--other BUILD] [--from CSV]
#
# The benchmark runs pinned to the cores LIST (taskset), each case repeated
# N times, and the tables use the median of each case's repetitions. The
# repetitions run in random order across all cases, in one process, so that
# a disturbed stretch of time does not hit every repetition of one case.
# --build names the build directory (default build/<preset>; one that
# exists keeps its settings, --preset applies to a new one); --simdutf a
# simdutf source tree to run as a rival; --other another build directory
# whose module runs beside this one's (the column "other", such as the other
# compiler's build). --quick runs the 16 KiB and 1 MiB inputs and the tiny
# calls only; tiny calls (ns per call) get a table of their own. Raw results
# are kept in <build>/bench.csv; --from prints the tables of such a file
# again, without building or running anything.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=bench
build=""
cpus=2,3
filter=""
reps=7
min_time=0.1
quick=0
from=""
simdutf=""
other=""
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --cpus|--cpu) cpus=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --simdutf) simdutf=$2; shift 2 ;;
    --other) other=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ -z "$filter" ]; then
  if [ "$quick" = 1 ]; then filter='/(16K|1M|1ch|16ch|64ch)/'; else filter='.'; fi
fi
build=${build:-build/${preset}}

# The kernel family the shipped module runs on this processor, as its
# load-time choice makes it.
flags=$(grep -m1 '^flags' /proc/cpuinfo)
family=sse2
case " $flags " in
  *" avx512bw "*" avx512vbmi "*" avx512_vbmi2 "*) family=avx512 ;;
  *" avx2 "*) family=avx2 ;;
esac
case "$(uname -m)" in x86_64) ;; aarch64) family=neon ;; *) family=portable ;; esac

if [ -n "$from" ]; then
  csv=$from
else
  # A build directory that exists keeps its own settings (its preset's
  # compiler among them).
  if [ -f "$build/CMakeCache.txt" ]; then
    configure=(cmake -S . -B "$build")
  else
    configure=(cmake --preset "$preset" -B "$build")
  fi
  [ -n "$simdutf" ] && configure+=(-DICV_BENCH_SIMDUTF_DIR="$(realpath "$simdutf")")
  "${configure[@]}" >/dev/null
  cmake --build "$build" --target icv_bench >/dev/null
  csv="${build}/bench.csv"
  compiler() {
    local cxx
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")
    echo "$("$cxx" --version | head -n1)"
  }
  export ICV_BENCH_OTHER_MODULE=""
  if [ -n "$other" ]; then
    ICV_BENCH_OTHER_MODULE="$(realpath "$other")/lib/icv/UTF-32-BIG-ENDIAN+UTF-16BE.so"
    [ -r "$ICV_BENCH_OTHER_MODULE" ] || { echo "no module in $other" >&2; exit 2; }
  fi

  echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
       "family $(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -n1)" \
       "model $(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo | head -n1)" \
       "($(grep -o -w -E 'avx512_vbmi2|avx512bw|avx2|sse2' /proc/cpuinfo | sort -u | tr '\n' ' ' | sed 's/ $//'));" \
       "the shipped module runs its $family kernels"
  echo "Compiler: $(compiler "$build")"
  # Modules named in the environment instead of the build's own.
  for v in ICV_BENCH_MODULE ICV_BENCH_SCALAR_MODULE ICV_BENCH_AVX2_MODULE \
           ICV_BENCH_SSE2_MODULE ICV_BENCH_PORTABLE_MODULE; do
    [ -n "${!v:-}" ] && echo "$v: ${!v}"
  done
  [ -n "$other" ] && echo "other: the module of $other, $(compiler "$other")"
  echo "Pinned to CPUs ${cpus}; median of ${reps} repetitions in random order, one process."

  taskset -c "$cpus" "${build}/bin/icv_bench" \
    --benchmark_filter="$filter" \
    --benchmark_repetitions="$reps" \
    --benchmark_min_time="$min_time" \
    --benchmark_report_aggregates_only="$([ "$reps" -gt 1 ] && echo true || echo false)" \
    --benchmark_enable_random_interleaving="$([ "$reps" -gt 1 ] && echo true || echo false)" \
    --benchmark_format=csv 2>"${build}/bench.log" >"$csv"
  sed -n 's/^simdutf kernel: /simdutf: its kernel /p' "${build}/bench.log"
  echo
fi

# name,iterations,real_time,cpu_time,time_unit,... ; names are
# <rival>/<kind>_<order>/<size>/real_time[_median].
awk -F, -v reps="$reps" -v family="$family" '
  function bytes(size) {
    if (size ~ /K$/) return substr(size, 1, length(size) - 1) * 1024
    if (size ~ /M$/) return substr(size, 1, length(size) - 1) * 1048576
    return size
  }
  function gbps(r, i) { return (r SUBSEP i) in t ? sprintf("%.2f", bytes(sz[i]) / t[r, i] / 1000) : "-" }
  function ratio(a, b, i) {
    return ((a SUBSEP i) in t && (b SUBSEP i) in t) ? sprintf("%.2f", t[a, i] / t[b, i]) : "-"
  }
  function tratio(a, b, i) {
    return ((a SUBSEP i) in tiny && (b SUBSEP i) in tiny) ? sprintf("%.2f", tiny[a, i] / tiny[b, i]) : "-"
  }
  function tdiff(a, b, i) {
    return ((a SUBSEP i) in tiny && (b SUBSEP i) in tiny) ? sprintf("%.1f", tiny[a, i] - tiny[b, i]) : "-"
  }
  # A table of ratios, one column per "a/b" in cols (space-separated), the
  # columns without any figure left out.
  function ratio_table(title, cols,   c, nc, k, i, j, ab, have, line) {
    nc = split(cols, c, " ")
    for (j = 1; j <= nc; j++) {
      split(c[j], ab, "/"); have[j] = 0
      for (k = 1; k <= inputs; k++) if (ratio(ab[1], ab[2], order[k]) != "-") have[j] = 1
    }
    line = "| input |"; for (j = 1; j <= nc; j++) if (have[j]) line = line " " c[j] " |"
    if (line == "| input |") return
    print title; print ""; print line
    line = "|---|"; for (j = 1; j <= nc; j++) if (have[j]) line = line "---:|"
    print line
    for (k = 1; k <= inputs; k++) {
      i = order[k]; line = "| " i " |"
      for (j = 1; j <= nc; j++) if (have[j]) { split(c[j], ab, "/"); line = line " " ratio(ab[1], ab[2], i) " |" }
      print line
    }
    print ""
  }
  NR > 1 && $1 ~ /^"/ {
    name = $1; gsub(/"/, "", name)
    if (reps > 1 && name !~ /_median$/) next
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
    t[rival, input] = us; ran[rival] = 1
  }
  END {
    nr = 0
    split("icv icv_4k icv_256 icv_oneshot other icv_avx2 icv_sse2 icv_portable scalar scalar_oneshot icv_le scalar_le simdutf glibc icu memcpy trunc_avx512 trunc_avx2 trunc_sse2", all, " ")
    for (j = 1; j in all; j++) if (all[j] in ran) rivals[++nr] = all[j]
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
    ratio_table("Time ratios (icv: whole-buffer call; a/b = time of a over time of b, lower is faster for a)",
      "icv/memcpy glibc/icv icu/icv icv/icv_256 icv/icv_4k icv_oneshot/icv scalar_oneshot/scalar glibc/icv_oneshot glibc/scalar icu/scalar")
    # One table per kernel family: the shipped module (icv) runs the
    # processor s widest, the capped twins the narrower ones.
    fam = family
    ratio_table("Kernel family " fam " (icv, the shipped module): time ratios to its floor and its rivals",
      "icv/trunc_" fam " icv/simdutf simdutf/trunc_" fam " icv/other glibc/icv glibc/other")
    split("avx2 sse2 portable", twins, " ")
    for (j = 1; j in twins; j++) {
      f = twins[j]
      if (f == fam || !(("icv_" f) in ran)) continue
      if (f == "portable") {
        ratio_table("Kernel family portable (icv_portable: no kernel, the scalar step alone)",
          "glibc/icv_portable icv_portable/scalar")
      } else {
        ratio_table("Kernel family " f " (icv_" f ", the twin capped to it)",
          "icv_" f "/trunc_" f " icv_" f "/simdutf icv_" f "/icv glibc/icv_" f)
      }
    }
    if (tinputs > 0) {
      print "Tiny calls (ns per call of N characters; stream calls walk through a 16 KiB text; openclose: an open and a close of the module s handle; oneshot-stream: what a one-shot call costs beyond a stream call)"
      print ""
      print "| input | tiny_stream | tiny_standin | tiny_oneshot | tiny_openclose | tiny_scalar | stream/standin | oneshot-stream | oneshot-stream-openclose |"
      print "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
      for (k = 1; k <= tinputs; k++) {
        i = torder[k]; printf "| %s |", i
        n = split("tiny_stream tiny_standin tiny_oneshot tiny_openclose tiny_scalar", tr, " ")
        for (j = 1; j <= n; j++) printf " %s |", ((tr[j] SUBSEP i) in tiny) ? sprintf("%.1f", tiny[tr[j], i]) : "-"
        d = "-"
        if (("tiny_oneshot" SUBSEP i) in tiny && ("tiny_stream" SUBSEP i) in tiny && ("tiny_openclose" SUBSEP i) in tiny)
          d = sprintf("%.1f", tiny["tiny_oneshot", i] - tiny["tiny_stream", i] - tiny["tiny_openclose", i])
        printf " %s | %s | %s |\n", tratio("tiny_stream", "tiny_standin", i), tdiff("tiny_oneshot", "tiny_stream", i), d
      }
    }
  }' "$csv"
