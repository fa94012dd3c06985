#!/usr/bin/env bash
# Executed instructions per character of the aarch64 module and of its
# scalar-only twin, counted exactly under qemu-user, where speed cannot be
# timed: bench/README.md's aarch64 table.
#
#   scripts/count_instructions.sh [--compiler gcc|clang] [--chars N]
#
# Builds the modules for aarch64 (Release, no tests) in
# build/count-aarch64-<compiler> and a tiny host (bench/insn_driver.c) that
# converts a text file with one whole-buffer call. qemu-aarch64 runs it with
# one instruction per translation block and unchained blocks
# (-singlestep -d nochain,exec), so that its log has one line per executed
# instruction. Each text of N characters is counted against a text of none in
# the same byte order; the difference over N is the conversion's own
# instructions per character. Texts: BMP (CJK), mixed (CJK with 10%
# supplementary characters at random places) and supplementary, big-endian
# and little-endian (after a byte-order mark).
#
#   scripts/count_instructions.sh --native BUILD [--chars N]
#
# counts on this machine instead, under valgrind (cachegrind, with its
# branch simulation), the modules that the build directory BUILD has made
# for it: the shipped one, its capped twins and its scalar-only twin; each
# figure is instructions per character and mispredicted branches per
# character, as valgrind's model of a predictor has them.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=gcc
chars=65536
native=""
while [ $# -gt 0 ]; do
  case "$1" in
    --compiler) compiler=$2; shift 2 ;;
    --chars) chars=$2; shift 2 ;;
    --native) native=$2; shift 2 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

# The texts, the same on every run (fixed seed), into the directory $1.
make_texts() {
python3 - "$1" "$chars" <<'EOF2'
import random, struct, sys
out, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
def cjk(): return rng.randrange(0x4E00, 0xA000)
def supp(): return rng.randrange(0x20000, 0x2A6E0)
kinds = {
    "bmp": lambda: cjk(),
    "mixed": lambda: supp() if rng.random() < 0.1 else cjk(),
    "supp": lambda: supp(),
}
for name, gen in kinds.items():
    values = [gen() for _ in range(n)]
    for order, fmt, mark in (("be", ">I", b""), ("le", "<I", b"\xff\xfe\x00\x00")):
        with open(f"{out}/{name}-{order}", "wb") as f:
            f.write(mark + b"".join(struct.pack(fmt, v) for v in values))
        with open(f"{out}/empty-{order}", "wb") as f:
            f.write(mark)
EOF2
}

if [ -n "$native" ]; then
  command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cc -O2 -Wall -Wextra -Wpedantic -Werror -Iinclude bench/insn_driver.c \
    -o "$work/insn_driver" -ldl
  make_texts "$work"
  # Instructions and mispredicted branches of one conversion.
  grind() {
    valgrind --tool=cachegrind --cache-sim=no --branch-sim=yes \
      --cachegrind-out-file=/dev/null "$work/insn_driver" "$1" "$2" 2>&1 |
      awk '/I *refs:/ { gsub(",", "", $4); i = $4 }
           /Mispredicts:/ { gsub(",", "", $3); b = $3 }
           END { print i, b }'
  }
  dirs=()
  for d in icv icv-avx2 icv-sse2 icv-portable icv-scalar; do
    [ -f "$native/lib/$d/UTF-32-BIG-ENDIAN+UTF-16BE.so" ] && dirs+=("$d")
  done
  echo "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1);" \
       "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$native/CMakeCache.txt");" \
       "$chars characters a text; instructions / mispredicted branches per character"
  echo
  printf '| text | order |'; printf ' %s |' "${dirs[@]}"; echo
  printf '|---|---|'; printf -- '---:|%.0s' "${dirs[@]}"; echo
  for kind in bmp mixed supp; do
    for order in be le; do
      printf '| %s | %s |' "$kind" "$order"
      for d in "${dirs[@]}"; do
        m="$native/lib/$d/UTF-32-BIG-ENDIAN+UTF-16BE.so"
        read -r base_i base_b < <(grind "$m" "$work/empty-$order")
        read -r full_i full_b < <(grind "$m" "$work/$kind-$order")
        awk -v fi="$full_i" -v bi="$base_i" -v fb="$full_b" -v bb="$base_b" -v n="$chars" \
          'BEGIN { printf " %.2f / %.3f |", (fi - bi) / n, (fb - bb) / n }'
      done
      echo
    done
  done
  exit 0
fi

triple=aarch64-linux-gnu
sysroot=/usr/$triple
build="build/count-aarch64-$compiler"
case "$compiler" in
  gcc) cc=(${triple}-gcc) toolchain=$triple ;;
  clang) cc=(clang --target=$triple) toolchain=$triple-clang ;;
  *) echo "unknown compiler: $compiler" >&2; exit 2 ;;
esac

# The build's output is shown only when it fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quiet() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}
quiet cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF -DICV_BUILD_HOST=OFF \
  -DICV_BUILD_BRIDGE=OFF
quiet cmake --build "$build" --target icv_module icv_module_scalar
"${cc[@]}" -O2 -Wall -Wextra -Wpedantic -Werror -Iinclude \
  bench/insn_driver.c -o "$build/insn_driver" -ldl

module_name="UTF-32-BIG-ENDIAN+UTF-16BE.so"
kernel="$build/lib/icv/$module_name"
scalar="$build/lib/icv-scalar/$module_name"
texts="$build/insn_texts"
mkdir -p "$texts"
make_texts "$texts"

# Instructions the driver executes converting a text with a module.
count() {
  { qemu-aarch64 -L "$sysroot" -singlestep -d nochain,exec -D /dev/fd/3 \
      "$build/insn_driver" "$1" "$2" 3>&1 >/dev/null; } | grep -c '^Trace'
}

# Instructions per character of a text beyond those of the empty one.
per_char() {
  local order=${2##*-}
  local base full
  base=$(count "$1" "$texts/empty-$order")
  full=$(count "$1" "$texts/$2")
  awk -v f="$full" -v b="$base" -v n="$chars" 'BEGIN { printf "%.2f", (f - b) / n }'
}

cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
  "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
echo "Compiler: $("$cxx" --version | head -n1) ($cxx); $chars characters a text"
echo
echo "| text | order | kernel | scalar | kernel / scalar |"
echo "| --- | --- | ---: | ---: | ---: |"
for kind in bmp mixed supp; do
  for order in be le; do
    k=$(per_char "$kernel" "$kind-$order")
    s=$(per_char "$scalar" "$kind-$order")
    echo "| $kind | $order | $k | $s | $(awk -v k="$k" -v s="$s" 'BEGIN { printf "%.2f", k / s }') |"
  done
done
