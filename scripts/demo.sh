#!/usr/bin/env bash
# The README's first command: installs what is missing, builds the default
# preset and converts the bundled multilingual sample through the loaded
# module, showing the result readably; then a little-endian text without a
# byte-order mark, with what icvconv says of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

icvconv=build/default/bin/icvconv
sample=samples/multilingual.utf32
out=$(mktemp)
tmp=$(mktemp -d)
le=$tmp/hello-le.utf32
trap 'rm -rf "$out" "$tmp"' EXIT

# UTF-16BE is not what terminals speak: shown as UTF-8 through glibc's
# iconv when it is there, else as bytes.
show() {
  if command -v iconv >/dev/null 2>&1; then
    iconv -f UTF-16BE -t UTF-8 "$1"
  else
    od -An -tx1 "$1"
  fi
}

echo
echo "== Conversions found by $icvconv -l"
"$icvconv" -l
echo
echo "== $sample: UTF-32 with a little-endian byte-order mark, $(wc -c <"$sample") bytes"
od -An -tx1 -N 16 "$sample"
echo
echo "== Without a policy the conversion stops at the illegal value:"
status=0
msg=$("$icvconv" "$sample" 2>&1 >"$out") || status=$?
echo "$msg"
echo "(exit status $status; the $(wc -c <"$out") bytes before it were written)"
echo
echo "== $icvconv --replace $sample (U+FFFD in place of the illegal value):"
"$icvconv" --replace "$sample" >"$out"
show "$out"
echo "(exit status 0; $(wc -c <"$out") bytes of UTF-16BE, no byte-order mark; first bytes:)"
od -An -tx1 -N 16 "$out"
echo
echo "== $icvconv --hex-escape $sample, last line (the raw bytes as IL--XX):"
"$icvconv" --hex-escape "$sample" >"$out"
show "$out" | tail -n 1
echo
echo "== $icvconv -c $sample, last line (omitted, reported, exit status 1):"
status=0
msg=$("$icvconv" -c "$sample" 2>&1 >"$out") || status=$?
show "$out" | tail -n 1
echo "$msg"
echo "(exit status $status)"
echo
echo "== A little-endian text without a byte-order mark (as Python's utf-32-le writes it):"
printf 'H\000\000\000i\000\000\000!\000\000\000\n\000\000\000' >"$le"
status=0
msg=$("$icvconv" "$le" 2>&1 >"$out") || status=$?
echo "$msg"
echo "(exit status $status)"
if "$icvconv" -l | grep -q '^  UTF-32-LITTLE-ENDIAN -> '; then
  echo "== $icvconv -f UTF-32-LITTLE-ENDIAN:"
  "$icvconv" -f UTF-32-LITTLE-ENDIAN "$le" >"$out"
  show "$out"
fi
