#!/bin/sh
# What icvconv -l says of the glibc bridge of a module directory: in the
# build tree glibc does not use it unless GCONV_PATH names the directory
# (and -l says how), with GCONV_PATH it is used, and once glibc's own
# configuration lists it, it is registered. The last is tried as root only,
# in a private mount namespace over a copy of glibc's gconv directory, so
# that the system's configuration is never changed.
set -eu
icvconv=$1
dir=$2 # the module directory, with the bridge
skip=77
fail() { echo "$*"; exit 1; }
has() { # has OUTPUT LINE
  printf '%s\n' "$1" | grep -qxF -- "$2" || fail "icvconv -l lacks '$2' in:
$1"
}

out=$(env -u GCONV_PATH "$icvconv" -l)
has "$out" "  glibc iconv bridge: not registered with glibc; used with GCONV_PATH=$dir ($dir/icv-gconv.so)"
out=$(GCONV_PATH="$dir" "$icvconv" -l)
has "$out" "  glibc iconv bridge: used through GCONV_PATH ($dir/icv-gconv.so)"

[ "$(id -u)" = 0 ] || { echo "skipped: the registered case needs root"; exit $skip; }
command -v unshare >/dev/null || { echo "skipped: unshare is not installed"; exit $skip; }
sysgconv=$(ldconfig -p 2>/dev/null | sed -n 's|.*=> \(.*\)/libc\.so\.6$|\1/gconv|p' | head -n 1)
[ -n "$sysgconv" ] && [ -f "$sysgconv/gconv-modules" ] ||
  { echo "skipped: glibc's gconv directory is not found"; exit $skip; }
unshare -m true 2>/dev/null ||
  { echo "skipped: no private mount namespace here"; exit $skip; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# glibc's lists without its cache, which would name the modules otherwise,
# and one more list naming the bridge.
mkdir -p "$tmp/gconv/gconv-modules.d"
cp "$sysgconv/gconv-modules" "$tmp/gconv/"
cp "$sysgconv"/gconv-modules.d/*.conf "$tmp/gconv/gconv-modules.d/" 2>/dev/null || true
printf 'module  UTF-32-BIG-ENDIAN//  UTF-16BE//  %s/icv-gconv  1\n' "$dir" \
  >"$tmp/gconv/gconv-modules.d/icv-test.conf"
out=$(env -u GCONV_PATH unshare -m sh -c \
  'mount --bind "$1" "$2" && exec "$3" -l' sh "$tmp/gconv" "$sysgconv" "$icvconv")
has "$out" "  glibc iconv bridge: registered with glibc ($dir/icv-gconv.so)"
echo "icvconv -l tells each case of the bridge"
