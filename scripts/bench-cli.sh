#!/usr/bin/env bash
# Command-line comparison on a large file: icvconv against glibc iconv and
# ICU uconv, UTF-32BE to UTF-16BE and to UTF-8, wall time and peak memory (maximum
# resident set size), each run pinned to one core, best of a few runs.
#
#   scripts/bench-cli.sh [--preset bench] [--mib 512] [--runs 3] [--cpu N]
#                        [--dir DIR]
#
# The input files (CJK text, and text with 10% supplementary characters) are
# made in DIR (default: a temporary directory, removed afterwards). Before
# timing, the three outputs are compared byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=bench
mib=512
runs=3
cpu=2
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

build="build/${preset}"
cmake --preset "$preset" >/dev/null
cmake --build "$build" --target icvconv icv_module >/dev/null
icvconv="${build}/bin/icvconv"
for tool in iconv uconv /usr/bin/time taskset perl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

cleanup=""
if [ -z "$dir" ]; then
  dir=$(mktemp -d)
  cleanup=$dir
fi
trap '[ -n "$cleanup" ] && rm -rf "$cleanup"' EXIT

# A 64 KiB random piece, doubled up to the size asked for.
make_input() { # kind file
  local kind=$1 file=$2
  perl -e '
    srand(7);
    my $mixed = $ARGV[0] eq "mixed";
    my $out = "";
    for (1 .. 16384) {
      my $c = ($mixed && rand() < 0.1) ? 0x20000 + int(rand(0xA6E0))
                                       : 0x4E00 + int(rand(0x5200));
      $out .= pack("N", $c);
    }
    print $out;' "$kind" >"$file.piece"
  local size=65536
  cp "$file.piece" "$file"
  while [ "$size" -lt $((mib * 1048576)) ]; do
    cat "$file" "$file" >"$file.tmp" && mv "$file.tmp" "$file"
    size=$((size * 2))
  done
  rm -f "$file.piece"
  truncate -s $((mib * 1048576)) "$file"
}

# Runs a command `runs` times on one core; prints "seconds kib" of the
# fastest run and the largest resident set seen.
measure() {
  local best="" peak=0 start end t m
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    m=$( { /usr/bin/time -f "%M" taskset -c "$cpu" "$@" >/dev/null; } 2>&1 | tail -n1)
    end=$(date +%s%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}

echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1); ${mib} MiB inputs; best of ${runs} runs on CPU ${cpu}"
echo "icvconv: ${icvconv}; $(iconv --version | head -n1); uconv $(uconv --version 2>&1 | head -n1)"
echo
echo "| input | target | tool | wall s | MB/s of input | peak memory MiB | glibc time / tool time |"
echo "|---|---|---|---:|---:|---:|---:|"
for kind in cjk mixed; do
  in="${dir}/${kind}.utf32be"
  make_input "$kind" "$in"
  # UTF-16BE is the module's own target; UTF-8 goes on through glibc's
  # iconv(3) inside icvconv.
  for target in UTF-16BE UTF-8; do
    "$icvconv" -t "$target" "$in" >"${dir}/out.icv"
    iconv -f UTF-32BE -t "$target" "$in" >"${dir}/out.glibc"
    uconv -f UTF-32BE -t "$target" "$in" >"${dir}/out.icu"
    cmp -s "${dir}/out.icv" "${dir}/out.glibc" || { echo "icvconv and iconv outputs differ on ${kind} to ${target}" >&2; exit 1; }
    cmp -s "${dir}/out.icv" "${dir}/out.icu" || { echo "icvconv and uconv outputs differ on ${kind} to ${target}" >&2; exit 1; }
    rm -f "${dir}"/out.*
    read -r t_glibc m_glibc < <(measure iconv -f UTF-32BE -t "$target" "$in")
    read -r t_icu m_icu < <(measure uconv -f UTF-32BE -t "$target" "$in")
    read -r t_icv m_icv < <(measure "$icvconv" -t "$target" "$in")
    for row in "icvconv $t_icv $m_icv" "iconv $t_glibc $m_glibc" "uconv $t_icu $m_icu"; do
      set -- $row
      awk -v kind="$kind" -v target="$target" -v tool="$1" -v t="$2" -v m="$3" -v g="$t_glibc" -v mib="$mib" 'BEGIN {
        rate = t > 0 ? sprintf("%.0f", mib * 1048576 / t / 1e6) : "-"
        ratio = t > 0 ? sprintf("%.1f", g / t) : "-"
        printf "| %s | %s | %s | %.3f | %s | %.1f | %s |\n", kind, target, tool, t, rate, m / 1024, ratio }'
    done
  done
  rm -f "$in"
done
