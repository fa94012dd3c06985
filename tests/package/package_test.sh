#!/usr/bin/env bash
# The Debian packages: builds them with dpkg-buildpackage from a copy of the
# source tree in a scratch directory (dpkg-buildpackage writes its outputs
# beside the tree it builds, so nothing lands beside the checkout), checks
# them and the source package with lintian, and inspects them (file lists, control fields, the
# pkg-config files, the maintainer scripts, which also run here against a
# scratch gconv directory).
#
# Run as root with ICV_PACKAGE_INSTALL_TEST=1, it also installs the packages
# with dpkg, converts through the system's iconv without GCONV_PATH, builds
# a program against the installed library, checks that glibc's own
# conversions are byte for byte as before, and purges the packages again
# whatever happens (an EXIT trap); then it checks that the system is as
# before: no file of the packages left, glibc's gconv directory and cache as
# they were. It is not a ctest test: it changes the system.
#
#   bash tests/package/package_test.sh                               # inspect
#   sudo ICV_PACKAGE_INSTALL_TEST=1 bash tests/package/package_test.sh
#
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES pass through to dpkg-buildpackage
# ("nocheck" in both leaves out the project's tests and their build
# dependencies).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
installed=0
failures=0
packages="icvconv libicvhost1 libicvhost-dev icv-modules"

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
  echo "--- dpkg --purge $packages"
  # shellcheck disable=SC2086
  dpkg --purge $packages >"$tmp/purge.log" 2>&1 ||
    { fail "dpkg --purge failed"; cat "$tmp/purge.log" >&2; }
  local p path
  for p in $packages; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ] ||
      fail "$p is still installed after the purge"
  done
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

for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool not found (bash scripts/setup.sh package)" >&2; exit 1; }
done
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
tree=$tmp/build/icv-$version
mkdir -p "$tree"
# The files of the checkout, committed or not (what git ignores, such as
# build/, stays out); a tree outside git is copied less its build/.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh) |
    (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  (cd "$src" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$tree"
fi
# The source package too, from the tree as it is before the build, for
# lintian to check the source's own fields.
(cd "$tmp/build" && dpkg-source -b "icv-$version") >"$tmp/source.log" 2>&1 ||
  { cat "$tmp/source.log" >&2; echo "FAIL: dpkg-source -b" >&2; exit 1; }
echo "--- dpkg-buildpackage -us -uc -b in $tree" \
  "(DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-}, DEB_BUILD_PROFILES=${DEB_BUILD_PROFILES:-})"
(cd "$tree" && dpkg-buildpackage -us -uc -b -Jauto) >"$tmp/build.log" 2>&1 ||
  { tail -n 100 "$tmp/build.log" >&2; echo "FAIL: dpkg-buildpackage (above)" >&2; exit 1; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$multiarch
gconv_dir=$lib/gconv
out=$tmp/build
changes=$out/icv_${version}_${arch}.changes
[ -f "$changes" ] || { echo "FAIL: no $changes; made: $(ls "$out")" >&2; exit 1; }
deb() { echo "$out/${1}_${version}_${arch}.deb"; }
for p in $packages; do
  [ -f "$(deb "$p")" ] || fail "no package $(basename "$(deb "$p")")"
done
[ "$failures" = 0 ] || exit 1

# --- lintian -----------------------------------------------------------------

# Every tag down to the pedantic ones fails, unless overridden in
# debian/*.lintian-overrides with its reason.
echo "--- lintian --pedantic $(basename "$changes") icv_$version.dsc"
lintian --pedantic --display-info --fail-on error,warning,info,pedantic \
  "$changes" "$out/icv_$version.dsc" >"$tmp/lintian.log" 2>&1 || {
  grep -v 'running with root privileges' "$tmp/lintian.log" >&2
  fail "lintian reports the tags above"
}

# --- control fields ----------------------------------------------------------

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for p in $packages; do
  [ "$(field "$p" Version)" = "$version" ] || fail "$p Version: $(field "$p" Version)"
  [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p Architecture: $(field "$p" Architecture)"
  for f in Maintainer Description Section; do
    [ -n "$(field "$p" "$f")" ] || fail "$p has no $f field"
  done
done
# Depends: those dpkg-shlibdeps found, versioned, and the modules exactly.
depends_on() { # package dependency-pattern
  case ", $(field "$1" Depends)," in
    *", "$2[,\ ]*) ;;
    *) fail "$1 Depends lacks $2: $(field "$1" Depends)" ;;
  esac
}
for p in icvconv libicvhost1; do
  depends_on "$p" "libc6 (>= [0-9]*)"
  depends_on "$p" "libstdc++6 (>= [0-9]*)"
  depends_on "$p" "icv-modules (= $version)"
done
depends_on icvconv "libicvhost1 (>= $version)"
depends_on icv-modules "libc6 (>= [0-9]*)"
depends_on libicvhost-dev "libicvhost1 (= $version)"
case "$(field icv-modules Depends)" in *libstdc++*) fail "icv-modules needs the C++ runtime" ;; esac

# --- file lists --------------------------------------------------------------

: >"$tmp/package-paths"
for p in $packages; do
  dpkg-deb -c "$(deb "$p")" >"$tmp/contents.$p"
  # Paths as dpkg lists them once installed: "/usr/bin/icvconv", no "./".
  awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print p }' \
    "$tmp/contents.$p" >"$tmp/paths.$p"
  cat "$tmp/paths.$p" >>"$tmp/package-paths"
  awk '$2 != "root/root" { print $6 }' "$tmp/contents.$p" | grep . &&
    fail "the files above of $p are not owned by root"
  has() { grep -qxF "$1" "$tmp/paths.$p" || fail "not in $p: $1"; }
  for path in "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.gz"; do
    has "$path"
  done
  case $p in
    icvconv)
      for path in /usr/bin/icvconv /usr/share/man/man1/icvconv.1.gz \
        /usr/share/bash-completion/completions/icvconv; do has "$path"; done ;;
    libicvhost1)
      for path in "$lib/libicvhost.so.1"; do has "$path"; done ;;
    libicvhost-dev)
      for path in "$lib/libicvhost.so" /usr/include/icv/icv.h /usr/include/icv/host.h \
        /usr/include/icv/host.hpp /usr/include/icv/feeder.hpp "$lib/pkgconfig/icvhost.pc" \
        "$lib/pkgconfig/icv.pc" "$lib/cmake/icvhost/icvhostConfig.cmake"; do has "$path"; done ;;
    icv-modules)
      for path in "$lib/icv/UTF-32-BIG-ENDIAN+UTF-16BE.so" \
        "$lib/icv/UTF-32-LITTLE-ENDIAN+UTF-16BE.so" "$lib/icv/aliases" \
        "$lib/icv/icv-gconv.so" "$lib/icv/gconv-modules" "$lib/icv/icv-gconv.conf" \
        "$gconv_dir/gconv-modules.d/icv-gconv.conf"; do has "$path"; done ;;
  esac
done
# Each file in one package only; nothing outside /usr; no test twins and no
# build tools; the shared library and its development link apart.
cat "$tmp"/contents.* | awk '$1 !~ /^d/ { print $6 }' | sort | uniq -d | grep . &&
  fail "the files above are in more than one package"
grep -vE '^/usr(/|$)' "$tmp/package-paths" && fail "the paths above are outside /usr"
grep -E 'icv-scalar|icv-(avx2|sse2|portable)|icv-gconv-modules$|_tests$|/LICENSE$' \
  "$tmp/package-paths" && fail "the packages hold test twins, build tools or a licence file (above)"
grep -qE "^$lib/libicvhost\.so$" "$tmp/paths.libicvhost1" &&
  fail "libicvhost1 holds the development link libicvhost.so"

x=$tmp/extracted
for p in $packages; do dpkg-deb -x "$(deb "$p")" "$x"; done
# The copyright file is the machine-readable one, its licence text LICENSE's.
for p in $packages; do
  cmp -s "$src/debian/copyright" "$x/usr/share/doc/$p/copyright" ||
    fail "$p's copyright is not debian/copyright"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$src/debian/copyright" && grep -qx 'License: Expat' "$src/debian/copyright" &&
  grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$src/LICENSE")" "$src/debian/copyright" ||
  fail "debian/copyright is not the expected machine-readable file"
# (the stand-alone licence paragraph, after a blank line)
awk 'f; /^License: Expat$/ && prev == "" { f = 1 } { prev = $0 }' "$src/debian/copyright" |
  sed -e 's/^ //' -e 's/^\.$//' >"$tmp/licence-text"
sed -n '/^Permission/,$p' "$src/LICENSE" | cmp -s - "$tmp/licence-text" ||
  fail "the licence text in debian/copyright differs from LICENSE"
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
# The pkg-config files name the installed paths as they are, so that
# pkg-config adds nothing for the system's own directories.
for pc in icvhost icv; do
  grep -qx 'prefix=/usr' "$x$lib/pkgconfig/$pc.pc" ||
    fail "$pc.pc: $(grep '^prefix=' "$x$lib/pkgconfig/$pc.pc")"
  [ "$(PKG_CONFIG_PATH=$x$lib/pkgconfig pkg-config --variable=moduledir "$pc")" = "$lib/icv" ] ||
    fail "$pc.pc: moduledir is not $lib/icv"
done
got=$(PKG_CONFIG_PATH=$x$lib/pkgconfig pkg-config --cflags --libs icvhost | xargs)
[ "$got" = "-licvhost" ] || fail "pkg-config --cflags --libs icvhost: '$got', expected '-licvhost'"
got=$(PKG_CONFIG_PATH=$x$lib/pkgconfig pkg-config --cflags icv | xargs)
[ -z "$got" ] || fail "pkg-config --cflags icv: '$got', expected nothing"
# Hardening as dpkg-buildflags gives it with bindnow, and no .comment left.
# (Each tool's output is read whole: grep -q would cut its pipe short.)
for f in "$x/usr/bin/icvconv" "$x$lib/libicvhost.so.1" "$x$lib/icv/icv-gconv.so" \
  "$x$lib/icv/UTF-32-BIG-ENDIAN+UTF-16BE.so"; do
  dynamic=$(readelf -d "$f")
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$f is not linked with -z now"
  grep -q GNU_RELRO <<<"$(readelf -lW "$f")" || fail "$f has no RELRO segment"
  grep -qF .comment <<<"$(readelf -SW "$f")" && fail "$f keeps its .comment section"
done
grep -q 'Type: *DYN' <<<"$(readelf -h "$x/usr/bin/icvconv")" ||
  fail "icvconv is not position-independent"
grep -q '__.*_chk@' <<<"$(nm -D "$x/usr/bin/icvconv")" || fail "icvconv uses no fortified function"

# --- maintainer scripts ------------------------------------------------------

for p in icvconv libicvhost1 libicvhost-dev; do
  dpkg-deb -e "$(deb "$p")" "$tmp/control.$p"
  for s in preinst postinst prerm postrm; do
    [ ! -e "$tmp/control.$p/$s" ] || fail "$p has an unexpected $s"
  done
done
grep -qx 'activate-noawait ldconfig' "$tmp/control.libicvhost1/triggers" ||
  fail "libicvhost1 does not trigger ldconfig"
grep -qx "libicvhost 1 libicvhost1 (>= $version)" "$tmp/control.libicvhost1/shlibs" ||
  fail "libicvhost1's shlibs: $(cat "$tmp/control.libicvhost1/shlibs")"
ctl=$tmp/control.icv-modules
dpkg-deb -e "$(deb icv-modules)" "$ctl"
for s in postinst postrm; do
  [ -x "$ctl/$s" ] || { fail "icv-modules has no executable $s"; continue; }
  sh -n "$ctl/$s" || fail "$s is not valid sh"
  grep -qF "'$gconv_dir'" "$ctl/$s" || fail "$s does not name $gconv_dir"
done
for s in preinst prerm; do
  [ ! -e "$ctl/$s" ] || fail "icv-modules has an unexpected $s"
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
[ "$failures" = 0 ] && echo "lintian, package contents, control fields and maintainer scripts ok"

# --- install, use and purge (root and opt-in only) ---------------------------

if [ "$(id -u)" != 0 ] || [ "${ICV_PACKAGE_INSTALL_TEST:-}" != 1 ]; then
  echo "SKIP: installing the packages needs root and ICV_PACKAGE_INSTALL_TEST=1"
  exit 0
fi
[ "$failures" = 0 ] || { echo "not installing packages that failed inspection" >&2; exit 1; }

# A fixed text: ASCII, Latin-1, CJK, one character beyond U+FFFF.
printf 'A\303\251\344\270\255\360\237\230\200\n' >"$tmp/text.UTF-8"
iconv -f UTF-8 -t UTF-32BE "$tmp/text.UTF-8" >"$tmp/text.UTF-32BE"
iconv -f UTF-8 -t UTF-32LE "$tmp/text.UTF-8" >"$tmp/text.UTF-32LE"
iconv -f UTF-8 -t UTF-32 "$tmp/text.UTF-8" >"$tmp/text.UTF-32"

# Nothing of the packages may be here already: the purge would take it away.
for p in $packages; do
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "FAIL: $p is already installed (or half-installed); not touching it" >&2
    exit 1
  fi
done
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

echo "--- dpkg -i $packages"
installed=1
debs=()
for p in $packages; do debs+=("$(deb "$p")"); done
dpkg -i "${debs[@]}" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "dpkg -i failed"; exit 1; }
for p in $packages; do
  dpkg -L "$p" | grep -v '^/\.$' | sort -u >"$tmp/b"
  sort -u "$tmp/paths.$p" | cmp -s - "$tmp/b" || fail "dpkg -L $p is not the package's file list"
done
while IFS= read -r path; do
  [ -e "$path" ] || fail "installed file missing: $path"
done <"$tmp/package-paths"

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
# The installed icvconv to UTF-8, through the system's glibc.
env -u GCONV_PATH iconv -c -f UTF-32-BIG-ENDIAN -t UTF-16BE "$src/samples/multilingual.utf32" \
  2>/dev/null | iconv -f UTF-16BE -t UTF-8 >"$tmp/sample.utf8" || true
env -i /usr/bin/icvconv -c -s -t UTF-8 "$src/samples/multilingual.utf32" >"$tmp/sample.icvconv8" || true
[ -s "$tmp/sample.utf8" ] && cmp -s "$tmp/sample.utf8" "$tmp/sample.icvconv8" ||
  fail "the installed icvconv -t UTF-8 differs from glibc's conversion of its UTF-16BE"
grep -q 'UTF-32-BIG-ENDIAN//' <<<"$(env -u GCONV_PATH iconv -l)" ||
  fail "iconv -l does not list UTF-32-BIG-ENDIAN"
grep -qx "$lib/icv (default)" <<<"$(env -i /usr/bin/icvconv -l)" ||
  fail "the installed icvconv does not list $lib/icv as its default"
# A program built against the installed library with nothing but
# pkg-config's flags, which add no directory of the system's own.
got=$(pkg-config --cflags --libs icvhost | xargs)
[ "$got" = "-licvhost" ] || fail "installed: pkg-config --cflags --libs icvhost: '$got'"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -o "$tmp/consumer" \
  "$src/tests/cli/consumer/consumer.cpp" $(pkg-config --cflags --libs icvhost) ||
  fail "the consumer does not build against the installed library"
[ "$(env -i "$tmp/consumer" 2>&1)" = 0041d83dde00 ] ||
  fail "the consumer built against the installed library: $(env -i "$tmp/consumer" 2>&1)"
snapshot "$tmp/installed"
for f in "$tmp/before"/UTF-*; do
  cmp -s "$f" "$tmp/installed/$(basename "$f")" ||
    fail "glibc's own $(basename "$f") conversion changed with the packages installed"
done
[ "$failures" = 0 ] && echo "installed: system iconv converts through the bridge, glibc's own conversions unchanged"
# The EXIT trap purges the packages and checks the system is as before.
