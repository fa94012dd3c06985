#!/bin/sh
# The bridge as glibc's own configuration lists it, through glibc's cache as
# the Debian package registers it: converts to UTF-16BE, and reports every
# other target as an unsupported conversion, as it does through GCONV_PATH.
# As root only, in a private mount namespace over a copy of glibc's gconv
# directory, so that the system's configuration is never changed.
set -eu
dir=$1   # the module directory, with the bridge
iconv=$2 # glibc's iconv program
skip=77
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit $skip; }
command -v unshare >/dev/null && command -v iconvconfig >/dev/null ||
  { echo "skipped: unshare or iconvconfig is not installed"; exit $skip; }
sysgconv=$(ldconfig -p 2>/dev/null | sed -n 's|.*=> \(.*\)/libc\.so\.6$|\1/gconv|p' | head -n 1)
[ -n "$sysgconv" ] && [ -f "$sysgconv/gconv-modules" ] ||
  { echo "skipped: glibc's gconv directory is not found"; exit $skip; }
unshare -m true 2>/dev/null || { echo "skipped: no private mount namespace here"; exit $skip; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -a "$sysgconv" "$tmp/gconv"
mkdir -p "$tmp/gconv/gconv-modules.d"
# Named relative to glibc's directory, as the cache needs.
rel=$(realpath --relative-to="$sysgconv" "$dir")
sed -e '/^#/d' -e "s|  icv-gconv  1\$|  $rel/icv-gconv  1|" "$dir/gconv-modules" \
  >"$tmp/gconv/gconv-modules.d/icv-test.conf"
printf '\000\000\000A' >"$tmp/in"
cat >"$tmp/run.sh" <<'SCRIPT'
set -eu
mount --bind "$1/gconv" "$2"
iconvconfig
{
  "$3" -f UTF-32-BIG-ENDIAN -t UTF-16BE "$1/in" | od -An -tx1 | tr -d ' \n'
  echo
  for to in UTF-8 UTF-16 UTF-32BE//IGNORE; do
    "$3" -f UTF-32-BIG-ENDIAN -t "$to" "$1/in" 2>&1 | head -n 1 || true
  done
} >"$1/out"
SCRIPT
env -u GCONV_PATH unshare -m sh "$tmp/run.sh" "$tmp" "$sysgconv" "$iconv"
want="0041
$iconv: conversion from \`UTF-32-BIG-ENDIAN' is not supported
$iconv: conversion from \`UTF-32-BIG-ENDIAN' is not supported
$iconv: conversion from \`UTF-32-BIG-ENDIAN' is not supported"
got=$(cat "$tmp/out")
[ "$got" = "$want" ] || { printf 'through the cache:\n%s\nexpected:\n%s\n' "$got" "$want"; exit 1; }
echo "the registered bridge converts to UTF-16BE and refuses other targets at open"
