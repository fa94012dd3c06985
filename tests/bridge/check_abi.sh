#!/bin/sh
# Checks that the bridge exports exactly glibc's three module entry points
# and needs nothing but the C library at run time.
set -eu
bridge=$1
expected="gconv gconv_end gconv_init"
actual=$(nm -D --defined-only "$bridge" | awk '{print $3}' | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ"
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
needed=$(readelf -d "$bridge" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
case "$needed" in
  libc.so.*) ;;
  *) echo "unexpected dynamic dependencies: $needed"; exit 1 ;;
esac
for sym in $(nm -D --undefined-only "$bridge" | awk '{print $2}' | sed 's/@.*//'); do
  case "$sym" in
    __cxa_finalize) ;;
    printf|fprintf|puts|fputs|fwrite|write|syslog|abort|__assert_fail|perror|_Z*|__cxa_*|__gxx_*)
      echo "bridge references $sym"; exit 1 ;;
  esac
done
echo "bridge ABI ok: $actual; needs $needed"
