#!/usr/bin/env bash
# The Debian package: builds it with the package preset in a fresh scratch
# build directory, and inspects it (file list, control fields, maintainer
# scripts, which also run here against a scratch gconv directory).
#
# Run as root with ICV_PACKAGE_INSTALL_TEST=1, it also installs the package
# with dpkg, converts through the system's iconv without GCONV_PATH, checks
# that glibc's own conversions are byte for byte as before, and purges the
# package again whatever happens (an EXIT trap); then it checks that the
# system is as before: no file of the package left, glibc's gconv directory
# and cache as they were. It is not a ctest test: it changes the system.
#
#   bash tests/package/package_test.sh                               # inspect
#   sudo ICV_PACKAGE_INSTALL_TEST=1 bash tests/package/package_test.sh
#
# ICV_PACKAGE_BUILD_DIR names the scratch build directory to use (made
# afresh; by default a temporary one, removed at the end).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
installed=0
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- after an install: purge and check the system is as before -------------

# What the checks compare before and after: glibc's gconv directory listing
# and cache, its list of names, and its own conversions of a fixed text.
snapshot() {
  local out=$1
  mkdir -p "$out"
  ls -la --time-style=+ "$gconv_dir" "$gconv_dir/gconv-modules.d" \
    >"$out/gconv-listing" 2>&1 || true
  if [ -e "$gconv_dir/gconv-modules.cache" ]; then
    md5sum <"$gconv_dir/gconv-modules.cache" >"$out/cache"
  else
    echo absent >"$out/cache"
  fi
  env -u GCONV_PATH iconv -l >"$out/names"
  local pair
  for pair in UTF-32BE:UTF-16LE UTF-32BE:UTF-16BE UTF-32BE:UTF-8 \
    UTF-8:UTF-32BE UTF-32LE:UTF-16BE UTF-32:UTF-16; do
    env -u GCONV_PATH iconv -f "${pair%%:*}" -t "${pair#*:}" \
      "$tmp/text.${pair%%:*}" | od -An -tx1 >"$out/$pair" 2>&1 || true
  done
}

compare_snapshots() {
  local what=$1 before=$2 after=$3 f
  for f in "$before"/*; do
    cmp -s "$f" "$after/$(basename "$f")" || {
      fail "$what: $(basename "$f") differs from before the install"
      diff "$f" "$after/$(basename "$f")" | head -20 >&2 || true
    }
  done
}

purge_and_check() {
  installed=0
  echo "--- dpkg --purge icv"
  dpkg --purge icv >"$tmp/purge.log" 2>&1 ||
    { fail "dpkg --purge failed"; cat "$tmp/purge.log" >&2; }
  [ "$(dpkg-query -W -f='${db:Status-Status}' icv 2>/dev/null)" != installed ] ||
    fail "icv is still installed after the purge"
  local path
  while IFS= read -r path; do
    if grep -qxF "$path" "$tmp/existed-before"; then
      [ -e "$path" ] || fail "purge removed $path, which was there before"
    else
      [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after the purge: $path"
    fi
  done <"$tmp/package-paths"
  ! env -u GCONV_PATH iconv -f UTF-32-BIG-ENDIAN -t UTF-16BE "$tmp/text.UTF-32BE" \
    >/dev/null 2>&1 || fail "glibc still converts UTF-32-BIG-ENDIAN after the purge"
  snapshot "$tmp/after-purge"
  compare_snapshots "after the purge" "$tmp/before" "$tmp/after-purge"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ "$installed" = 1 ]; then
    purge_and_check || status=1
  fi
  [ "$failures" = 0 ] || status=1
  rm -rf "$tmp"
  if [ "$status" = 0 ]; then echo "package test passed"; else echo "package test FAILED"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- build -------------------------------------------------------------------

build=${ICV_PACKAGE_BUILD_DIR:-$tmp/build}
echo "--- building the package in $build"
(cd "$src" && cmake --preset package --fresh -B "$build") >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; exit 1; }
cmake --build "$build" -j "${ICV_PACKAGE_JOBS:-4}" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; exit 1; }
(cd "$build" && cpack -G DEB) >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=/usr/lib/$multiarch
gconv_dir=$lib/gconv
deb=$build/icv_${version}_${arch}.deb
[ -f "$deb" ] || { echo "FAIL: no $deb; cpack made: $(ls "$build"/*.deb 2>&1)" >&2; exit 1; }
echo "--- inspecting $(basename "$deb")"

# --- control fields ----------------------------------------------------------

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = icv ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The host library and icvconv are C++: the C++ runtime comes in through
# dpkg-shlibdeps, with a version, as does the C library.
for dep in libc6 libstdc++6; do
  case ", $depends," in
    *", $dep (>= "[0-9]*")"[,\ ]*) ;;
    *) fail "Depends lacks a versioned $dep: $depends" ;;
  esac
done
for f in Maintainer Description Section; do
  [ -n "$(field "$f")" ] || fail "no $f field"
done

# --- file list ---------------------------------------------------------------

dpkg-deb -c "$deb" >"$tmp/contents"
# Paths as dpkg lists them once installed: "/usr/bin/icvconv", no "./".
awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print p }' \
  "$tmp/contents" >"$tmp/package-paths"
has() { grep -qxF "$1" "$tmp/package-paths"; }
for path in /usr/bin/icvconv \
  "$lib/icv/UTF-32-BIG-ENDIAN+UTF-16BE.so" \
  "$lib/icv/UTF-32-LITTLE-ENDIAN+UTF-16BE.so" \
  "$lib/icv/aliases" "$lib/icv/icv-gconv.so" "$lib/icv/gconv-modules" \
  "$lib/icv/icv-gconv.conf" "$gconv_dir/gconv-modules.d/icv-gconv.conf" \
  "$lib/libicvhost.so.1" "$lib/libicvhost.so" \
  /usr/include/icv/icv.h /usr/include/icv/host.hpp \
  "$lib/pkgconfig/icvhost.pc" "$lib/cmake/icvhost/icvhostConfig.cmake" \
  /usr/share/doc/icv/LICENSE /usr/share/doc/icv/copyright \
  /usr/share/bash-completion/completions/icvconv; do
  has "$path" || fail "not in the package: $path"
done
has /usr/share/man/man1/icvconv.1.gz || has /usr/share/man/man1/icvconv.1 ||
  fail "not in the package: /usr/share/man/man1/icvconv.1(.gz)"
# Only /usr, owned by root; no test twins and no build tools.
grep -vE '^/usr(/|$)' "$tmp/package-paths" && fail "the paths above are outside /usr"
awk '$2 != "root/root" { print $6 }' "$tmp/contents" | grep . &&
  fail "the files above are not owned by root"
grep -E 'icv-scalar|icv-gconv-modules$|_tests$' "$tmp/package-paths" &&
  fail "the package holds test twins or build tools (above)"

x=$tmp/extracted
dpkg-deb -x "$deb" "$x"
grep -qxF "Copyright (c) 2026 the icv authors" "$x/usr/share/doc/icv/LICENSE" ||
  fail "LICENSE lacks its copyright line"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$x/usr/share/doc/icv/copyright" && grep -qx 'License: Expat' \
  "$x/usr/share/doc/icv/copyright" && grep -qx 'Copyright: 2026 the icv authors' \
  "$x/usr/share/doc/icv/copyright" || fail "copyright is not the expected DEP-5 file"
# The registration serves both modules through the installed bridge, named
# relative to glibc's directory (glibc's cache joins the two, whatever the
# name), and declares no alias: glibc's own names stay glibc's.
conf=$x$gconv_dir/gconv-modules.d/icv-gconv.conf
for from in UTF-32-BIG-ENDIAN UTF-32-LITTLE-ENDIAN; do
  file=$(awk -v f="$from//" '$1 == "module" && $2 == f && $3 == "UTF-16BE//" { print $4 }' "$conf")
  case $file in
    /* | "") fail "the registration of $from names '$file', not a relative file" ;;
    *) [ "$(realpath -m "$gconv_dir/$file.so")" = "$lib/icv/icv-gconv.so" ] ||
      fail "the registration of $from names $gconv_dir/$file.so, not the bridge" ;;
  esac
done
grep -v '^#' "$conf" | grep -v '^module ' | grep . && fail "the registration has other lines (above)"

# --- maintainer scripts ------------------------------------------------------

ctl=$tmp/control
dpkg-deb -e "$deb" "$ctl"
for s in postinst postrm; do
  [ -x "$ctl/$s" ] || { fail "no executable $s"; continue; }
  sh -n "$ctl/$s" || fail "$s is not valid sh"
  grep -qF "'$gconv_dir'" "$ctl/$s" || fail "$s does not name $gconv_dir"
done
for s in preinst prerm; do
  [ ! -e "$ctl/$s" ] || fail "unexpected $s"
done

# Each script against a scratch gconv directory, with an iconvconfig that
# records its calls (or fails, or is missing):
#   script action cache iconvconfig  expected-status expected-calls
cases="
postinst configure      present ok      0 1
postinst configure      absent  ok      0 0
postinst configure      present failing 1 1
postinst configure      present missing 0 0
postinst abort-upgrade  present ok      0 1
postrm   remove         present ok      0 1
postrm   purge          present ok      0 1
postrm   purge          absent  ok      0 0
postrm   remove         present failing 1 1
postrm   remove         present missing 0 0
postrm   upgrade        present ok      0 0
postrm   abort-install  present ok      0 1
"
while read -r script action cache tool want_status want_calls; do
  [ -n "$script" ] || continue
  t=$tmp/case
  rm -rf "$t" && mkdir -p "$t/gconv" "$t/bin"
  sed "s|^gconv_dir=.*|gconv_dir='$t/gconv'|" "$ctl/$script" >"$t/script"
  [ "$cache" = absent ] || : >"$t/gconv/gconv-modules.cache"
  case $tool in
    ok) printf '#!/bin/sh\necho call >>"%s/calls"\n' "$t" >"$t/bin/iconvconfig" ;;
    failing) printf '#!/bin/sh\necho call >>"%s/calls"\nexit 1\n' "$t" >"$t/bin/iconvconfig" ;;
  esac
  [ "$tool" = missing ] || chmod +x "$t/bin/iconvconfig"
  status=0
  PATH=$t/bin /bin/sh "$t/script" "$action" >"$t/out" 2>&1 || status=$?
  calls=$( [ -f "$t/calls" ] && wc -l <"$t/calls" || echo 0)
  [ "$status" = "$want_status" ] && [ "$calls" -eq "$want_calls" ] ||
    fail "$script $action (cache $cache, iconvconfig $tool): status $status and" \
      "$calls iconvconfig calls, expected $want_status and $want_calls. $(cat "$t/out")"
  if [ "$tool" = missing ] && [ "$want_calls" = 0 ] && [ "$cache" = present ]; then
    grep -q 'iconvconfig not found' "$t/out" ||
      fail "$script $action without iconvconfig says nothing"
  fi
done <<<"$cases"
[ "$failures" = 0 ] && echo "package contents, control fields and maintainer scripts ok"

# --- install, use and purge (root and opt-in only) ---------------------------

if [ "$(id -u)" != 0 ] || [ "${ICV_PACKAGE_INSTALL_TEST:-}" != 1 ]; then
  echo "SKIP: installing the package needs root and ICV_PACKAGE_INSTALL_TEST=1"
  exit 0
fi
[ "$failures" = 0 ] || { echo "not installing a package that failed inspection" >&2; exit 1; }

# A fixed text: ASCII, Latin-1, CJK, one character beyond U+FFFF.
printf 'A\303\251\344\270\255\360\237\230\200\n' >"$tmp/text.UTF-8"
iconv -f UTF-8 -t UTF-32BE "$tmp/text.UTF-8" >"$tmp/text.UTF-32BE"
iconv -f UTF-8 -t UTF-32LE "$tmp/text.UTF-8" >"$tmp/text.UTF-32LE"
iconv -f UTF-8 -t UTF-32 "$tmp/text.UTF-8" >"$tmp/text.UTF-32"

# Nothing of the package may be here already: the purge would take it away.
if dpkg-query -W -f='${db:Status-Status}' icv 2>/dev/null | grep -qv '^not-installed$'; then
  echo "FAIL: icv is already installed (or half-installed); not touching it" >&2
  exit 1
fi
: >"$tmp/existed-before"
while IFS= read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    echo "$path" >>"$tmp/existed-before"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "FAIL: $path is already on the system; not installing over it" >&2
    exit 1
  fi
done <"$tmp/package-paths"
if env -u GCONV_PATH iconv -f UTF-32-BIG-ENDIAN -t UTF-16BE "$tmp/text.UTF-32BE" >/dev/null 2>&1; then
  echo "FAIL: glibc converts UTF-32-BIG-ENDIAN before the install" >&2
  exit 1
fi
snapshot "$tmp/before"

echo "--- dpkg -i $(basename "$deb")"
installed=1
dpkg -i "$deb" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "dpkg -i failed"; exit 1; }
dpkg -L icv >"$tmp/dpkg-list"
sort -u "$tmp/package-paths" >"$tmp/a"
grep -v '^/\.$' "$tmp/dpkg-list" | sort -u >"$tmp/b"
cmp -s "$tmp/a" "$tmp/b" || fail "dpkg -L icv is not the package's file list"
while IFS= read -r path; do
  [ -e "$path" ] || fail "installed file missing: $path"
done <"$tmp/dpkg-list"

if [ -e "$gconv_dir/gconv-modules.cache" ]; then
  grep -qaF "icv-gconv.so" "$gconv_dir/gconv-modules.cache" ||
    fail "glibc's cache was not rebuilt with the bridge"
fi
want=$(iconv -f UTF-32BE -t UTF-16BE "$tmp/text.UTF-32BE" | od -An -tx1)
for from in UTF-32-BIG-ENDIAN:UTF-32BE UTF-32-LITTLE-ENDIAN:UTF-32LE; do
  got=$(env -u GCONV_PATH iconv -f "${from%%:*}" -t UTF-16BE "$tmp/text.${from#*:}" |
    od -An -tx1) || true
  [ "$got" = "$want" ] || fail "system iconv -f ${from%%:*}: $got, expected $want"
  # The sample, with its illegal value omitted, as icvconv writes it.
  env -u GCONV_PATH iconv -c -f "${from%%:*}" -t UTF-16BE "$src/samples/multilingual.utf32" \
    >"$tmp/sample.iconv" 2>/dev/null || true
  env -i /usr/bin/icvconv -c -s -f "${from%%:*}" "$src/samples/multilingual.utf32" \
    >"$tmp/sample.icvconv" || true
  [ -s "$tmp/sample.iconv" ] && cmp -s "$tmp/sample.iconv" "$tmp/sample.icvconv" ||
    fail "system iconv -c -f ${from%%:*} on the sample differs from icvconv -c"
done
env -u GCONV_PATH iconv -l | grep -q 'UTF-32-BIG-ENDIAN//' ||
  fail "iconv -l does not list UTF-32-BIG-ENDIAN"
env -i /usr/bin/icvconv -l | grep -qx "$lib/icv (default)" ||
  fail "the installed icvconv does not list $lib/icv as its default"
snapshot "$tmp/installed"
for f in "$tmp/before"/UTF-*; do
  cmp -s "$f" "$tmp/installed/$(basename "$f")" ||
    fail "glibc's own $(basename "$f") conversion changed with the package installed"
done
[ "$failures" = 0 ] && echo "installed: system iconv converts through the bridge, glibc's own conversions unchanged"
# The EXIT trap purges the package and checks the system is as before.
