#!/bin/sh
# Checks that the module file exports exactly its interface and needs only
# the C library at run time.
set -eu
module=$1
expected="_icv_ciconvstr _icv_close _icv_flag_action _icv_iconv _icv_iconvctl _icv_iconvstr _icv_open _icv_open_attr _icv_restore_hex _icv_ucs_restore_hex _lib_version"
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ"
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
# _lib_version is read-only data.
kind=$(nm -D --defined-only "$module" | awk '$3 == "_lib_version" {print $2}')
if [ "$kind" != "R" ]; then
  echo "_lib_version is of kind '$kind', expected read-only data (R)"
  exit 1
fi
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
case "$needed" in
  libc.so.*) ;;
  *) echo "unexpected dynamic dependencies: $needed"; exit 1 ;;
esac
# Nothing that prints, logs or aborts, and nothing of C++.
undefined=$(nm -D --undefined-only "$module" | awk '{print $2}' | sed 's/@.*//')
for sym in $undefined; do
  case "$sym" in
    __cxa_finalize) ;; # the C runtime's shared-object teardown hook
    printf|fprintf|puts|fputs|fwrite|write|syslog|abort|__assert_fail|perror|_Z*|__cxa_*|__gxx_*)
      echo "module references $sym"; exit 1 ;;
  esac
done
echo "module ABI ok: $actual; needs $needed"
