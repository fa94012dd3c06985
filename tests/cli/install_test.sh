#!/bin/sh
# Installs the build into an empty prefix and checks, with nothing set in
# the environment, that the installed icvconv finds its module, and that a
# program outside the project builds against the host library through its
# CMake package and its pkg-config file.
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
sh "$src/../../cmake/check_runpath.sh" "$tmp/prefix"
cd "$tmp"
printf '\000\000\000A\000\001\366\000' >in
want="0041d83dde00"

got=$(env -i "$tmp/prefix/bin/icvconv" in | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || { echo "installed icvconv: $got, expected $want"; exit 1; }
env -i "$tmp/prefix/bin/icvconv" -l | grep -q "^$tmp/prefix/.*/icv (default)$" ||
  { echo "installed icvconv does not list its own module directory:"; env -i "$tmp/prefix/bin/icvconv" -l; exit 1; }
# A moved tree still works: everything is found relative to itself.
mv "$tmp/prefix" "$tmp/moved"
got=$(env -i "$tmp/moved/bin/icvconv" -f utf-32 in | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || { echo "moved icvconv: $got, expected $want"; exit 1; }
mv "$tmp/moved" "$tmp/prefix"

cmake -S "$src/consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
got=$(env -i "$tmp/consumer/consumer")
[ "$got" = "$want" ] || { echo "find_package consumer: $got, expected $want"; exit 1; }

if command -v pkg-config >/dev/null 2>&1; then
  pc=$(find "$tmp/prefix" -name icvhost.pc)
  PKG_CONFIG_PATH=$(dirname "$pc")
  export PKG_CONFIG_PATH
  libdir=$(pkg-config --variable=libdir icvhost)
  # shellcheck disable=SC2046
  c++ -o "$tmp/pc-consumer" "$src/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs icvhost) -Wl,-rpath,"$libdir"
  got=$(env -i "$tmp/pc-consumer")
  [ "$got" = "$want" ] || { echo "pkg-config consumer: $got, expected $want"; exit 1; }
  [ -d "$(pkg-config --variable=moduledir icvhost)" ] ||
    { echo "pkg-config moduledir is not the module directory"; exit 1; }
else
  echo "pkg-config not found: its file was not tried"
fi
echo "installed tree ok"
