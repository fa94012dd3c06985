#!/bin/sh
# Installs the build into an empty prefix and checks, with nothing set in
# the environment, that the installed icvconv finds its module, that its
# manual page and bash completion are installed, and that programs outside
# the project build against the host library through its CMake package and
# its pkg-config files: in C++ (C++20 and later), in C through the C API, and
# in C with the module interface header alone.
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
# The manual page and the bash completion, where man and bash-completion
# look for them.
[ -f "$tmp/prefix/share/man/man1/icvconv.1" ] ||
  { echo "the manual page is not installed as share/man/man1/icvconv.1"; exit 1; }
[ -f "$tmp/prefix/share/bash-completion/completions/icvconv" ] ||
  { echo "the bash completion is not installed as share/bash-completion/completions/icvconv"; exit 1; }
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
cmake -S "$src/consumer-c" -B "$tmp/consumer-c" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer-c" >/dev/null
env -i "$tmp/consumer-c/c_consumer" "$src/../../samples/multilingual.utf32" >/dev/null ||
  { echo "find_package C consumer failed"; exit 1; }

if command -v pkg-config >/dev/null 2>&1; then
  pc=$(find "$tmp/prefix" -name icvhost.pc)
  PKG_CONFIG_PATH=$(dirname "$pc")
  export PKG_CONFIG_PATH
  libdir=$(pkg-config --variable=libdir icvhost)
  strict="-Wall -Wextra -Wpedantic -Werror"
  # shellcheck disable=SC2046,SC2086
  c++ -std=c++20 $strict -o "$tmp/pc-consumer" "$src/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs icvhost) -Wl,-rpath,"$libdir"
  got=$(env -i "$tmp/pc-consumer")
  [ "$got" = "$want" ] || { echo "pkg-config consumer: $got, expected $want"; exit 1; }
  [ -d "$(pkg-config --variable=moduledir icvhost)" ] ||
    { echo "pkg-config moduledir is not the module directory"; exit 1; }

  # The flags choose no language standard: C and any C++ from C++20 on build
  # with them, warning-free; below C++20 the C++ header says what it needs.
  case " $(pkg-config --cflags icvhost icv) " in
  *" -std="*) echo "pkg-config flags choose a language standard"; exit 1 ;;
  esac
  # shellcheck disable=SC2046,SC2086
  cc -std=c11 $strict -o "$tmp/c-consumer" "$src/../host/capi_test.c" \
    $(pkg-config --cflags --libs icvhost) -Wl,-rpath,"$libdir"
  env -i "$tmp/c-consumer" "$src/../../samples/multilingual.utf32" >/dev/null ||
    { echo "C API consumer failed"; exit 1; }
  # shellcheck disable=SC2046,SC2086
  cc -std=c11 $strict -o "$tmp/icv-consumer" "$src/consumer/interface.c" \
    $(pkg-config --cflags --libs icv) -ldl \
    -DICV_MODULE_DIR="\"$(pkg-config --variable=moduledir icv)\""
  got=$(env -i "$tmp/icv-consumer")
  [ "$got" = "$want" ] || { echo "icv.pc consumer: $got, expected $want"; exit 1; }
  std23=c++23
  c++ -std=$std23 -x c++ -fsyntax-only /dev/null 2>/dev/null || std23=c++2b
  # shellcheck disable=SC2046,SC2086
  c++ -std=$std23 $strict -o "$tmp/pc-consumer23" "$src/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs icvhost) -Wl,-rpath,"$libdir"
  got=$(env -i "$tmp/pc-consumer23")
  [ "$got" = "$want" ] || { echo "$std23 consumer: $got, expected $want"; exit 1; }
  # shellcheck disable=SC2046
  if c++ -std=c++17 -fsyntax-only "$src/consumer/consumer.cpp" \
    $(pkg-config --cflags icvhost) 2>"$tmp/cxx17.err"; then
    echo "a C++17 consumer of icv/host.hpp compiled"; exit 1
  fi
  grep -q "icv/host.hpp needs C++20" "$tmp/cxx17.err" ||
    { echo "a C++17 consumer fails without the header's message:"; cat "$tmp/cxx17.err"; exit 1; }
else
  echo "pkg-config not found: its file was not tried"
fi
echo "installed tree ok"
