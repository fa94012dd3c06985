#!/bin/sh
# Installs the build into a scratch prefix and converts through the installed
# bridge twice: with GCONV_PATH at the module directory, and with the
# system-wide registration file in a gconv-modules.d of a scratch directory
# (never the system's own).
set -eu
build=$1
iconv=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
dir=$(dirname "$(find "$tmp/prefix" -name icv-gconv.so)")
for f in icv-gconv.so gconv-modules icv-gconv.conf UTF-32-BIG-ENDIAN+UTF-16BE.so; do
  [ -f "$dir/$f" ] || { echo "not installed: $dir/$f"; exit 1; }
done
grep -q "^module  UTF-32-BIG-ENDIAN//  UTF-16BE//  icv-gconv  1$" "$dir/gconv-modules" ||
  { echo "gconv-modules lacks the module:"; cat "$dir/gconv-modules"; exit 1; }
grep -q "  $dir/icv-gconv  1$" "$dir/icv-gconv.conf" ||
  { echo "icv-gconv.conf does not name the bridge by absolute path:"; cat "$dir/icv-gconv.conf"; exit 1; }

printf '\000\000\000A\000\001\366\000' > "$tmp/in"
want="0041d83dde00"
got=$(GCONV_PATH="$dir" "$iconv" -f UTF-32-BIG-ENDIAN -t UTF-16BE "$tmp/in" | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || { echo "through GCONV_PATH: $got, expected $want"; exit 1; }

mkdir -p "$tmp/system/gconv-modules.d"
cp "$dir/icv-gconv.conf" "$tmp/system/gconv-modules.d/"
got=$(GCONV_PATH="$tmp/system" "$iconv" -f UTF-32-BIG-ENDIAN -t UTF-16BE "$tmp/in" | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || { echo "through gconv-modules.d: $got, expected $want"; exit 1; }
# glibc's cache builder accepts the registration file beside glibc's own list
# (copies in a scratch directory; the cache written there is never used).
sysgconv=$(ldconfig -p 2>/dev/null | sed -n 's|.*=> \(.*\)/libc\.so\.6$|\1/gconv|p' | head -n 1)
if [ -n "$sysgconv" ] && [ -f "$sysgconv/gconv-modules" ] && command -v iconvconfig >/dev/null; then
  mkdir -p "$tmp/copy/gconv-modules.d"
  cp "$sysgconv/gconv-modules" "$tmp/copy/"
  cp "$sysgconv"/gconv-modules.d/*.conf "$tmp/copy/gconv-modules.d/" 2>/dev/null || true
  cp "$dir/icv-gconv.conf" "$tmp/copy/gconv-modules.d/"
  iconvconfig --nostdlib -o "$tmp/copy/gconv-modules.cache" "$tmp/copy"
  grep -q "$dir/icv-gconv.so" "$tmp/copy/gconv-modules.cache" ||
    { echo "iconvconfig left the bridge out of its cache"; exit 1; }
  echo "iconvconfig takes icv-gconv.conf"
fi
echo "installed bridge ok in $dir"
