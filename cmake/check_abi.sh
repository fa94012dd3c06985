#!/bin/sh
# Checks that a shared object loaded into other people's processes exports
# exactly the given names, needs only the C library at run time, and refers
# to nothing that prints, aborts or belongs to the C++ runtime.
#   check_abi.sh FILE "NAME ..." [READ-ONLY-DATA-NAME]
set -eu
file=$1
expected=$(printf '%s\n' $2 | sort | tr '\n' ' ' | sed 's/ $//')
rodata=${3:-}
actual=$(nm -D --defined-only "$file" | awk '{print $3}' | sed 's/@.*//' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ"
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
if [ -n "$rodata" ]; then
  kind=$(nm -D --defined-only "$file" | awk -v n="$rodata" '$3 == n {print $2}')
  if [ "$kind" != "R" ]; then
    echo "$rodata is of kind '$kind', expected read-only data (R)"
    exit 1
  fi
fi
needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
case "$needed" in
  libc.so.*) ;;
  *) echo "unexpected dynamic dependencies: $needed"; exit 1 ;;
esac
for sym in $(nm -D --undefined-only "$file" | awk '{print $2}' | sed 's/@.*//'); do
  case "$sym" in
    __cxa_finalize) ;; # the C runtime's shared-object teardown hook
    printf|fprintf|puts|fputs|fwrite|write|syslog|abort|__assert_fail|perror|_Z*|__cxa_*|__gxx_*)
      echo "$file references $sym"; exit 1 ;;
  esac
done
echo "ABI ok: $actual; needs $needed"
