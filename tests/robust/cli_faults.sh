#!/usr/bin/env bash
# icvconv under faults: a full disk, unreadable input, a missing or broken
# module, a closed output pipe, a file-size limit, and a signal while writing
# with -o. Each must end with the documented exit status and one message,
# and -o must never leave its target half-written or its temporary behind.
# Usage: cli_faults.sh ICVCONV
set -uo pipefail
icvconv=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check NAME STATUS WANT_STATUS ERRFILE PATTERN: the status is WANT_STATUS and
# standard error is exactly one line matching PATTERN (or empty for "").
check() {
  local name=$1 status=$2 want=$3 errfile=$4 pattern=$5
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, expected $want"
  if [ -z "$pattern" ]; then
    [ ! -s "$errfile" ] || fail "$name: unexpected message: $(head -c 300 "$errfile")"
  else
    local lines
    lines=$(wc -l <"$errfile")
    [ "$lines" -eq 1 ] || fail "$name: $lines lines on standard error, expected 1: $(head -c 300 "$errfile")"
    grep -Eq -- "$pattern" "$errfile" || fail "$name: message '$(head -c 300 "$errfile")' does not match '$pattern'"
  fi
}

# no_temporary_left NAME: no temporary file of -o "$work/target" is left
# (any that is, is removed after the failure is counted).
no_temporary_left() {
  local left
  left=$(find "$work" -maxdepth 1 -name '.target.icvconv-*')
  if [ -n "$left" ]; then
    fail "$1: temporary file left behind: $(basename "$left")"
    rm -f "$work"/.target.icvconv-*
  fi
}

# A 4 MiB UTF-32 text ("A" repeated) and its 2 MiB UTF-16BE conversion.
printf '\0\0\0A' >"$work/big.txt"
for _ in $(seq 20); do cat "$work/big.txt" "$work/big.txt" >"$work/t" && mv "$work/t" "$work/big.txt"; done
"$icvconv" "$work/big.txt" >"$work/big.out" 2>"$work/err"
check "plain run" $? 0 "$work/err" ""
[ "$(wc -c <"$work/big.out")" -eq $((1 << 21)) ] || fail "plain run: wrong output size"

# Full disk.
"$icvconv" "$work/big.txt" >/dev/full 2>"$work/err"
check "full disk" $? 2 "$work/err" '^icvconv: write error: No space left on device$'

# Unreadable input: missing, a directory, and (when not root) no permission.
"$icvconv" "$work/missing.txt" >/dev/null 2>"$work/err"
check "missing input" $? 2 "$work/err" "^icvconv: \"$work/missing.txt\": No such file or directory\$"
mkdir "$work/dir"
"$icvconv" "$work/dir" >/dev/null 2>"$work/err"
check "directory as input" $? 2 "$work/err" "^icvconv: \"$work/dir\": Is a directory\$"
if [ "$(id -u)" -ne 0 ]; then
  printf '\0\0\0A' >"$work/secret.txt"
  chmod 000 "$work/secret.txt"
  "$icvconv" "$work/secret.txt" >/dev/null 2>"$work/err"
  check "unreadable input" $? 2 "$work/err" "^icvconv: \"$work/secret.txt\": Permission denied\$"
fi

# Missing module: no module for the names, and a broken module file found
# first in --module-dir.
"$icvconv" -f UTF-7 "$work/big.txt" >/dev/null 2>"$work/err"
check "missing module" $? 2 "$work/err" '^icvconv: no module for the conversion from "UTF-7" to "UTF-16BE".*available: '
mkdir "$work/broken"
echo "not a shared object" >"$work/broken/UTF-32-BIG-ENDIAN+UTF-16BE.so"
"$icvconv" --module-dir "$work/broken" "$work/big.txt" >/dev/null 2>"$work/err"
check "broken module" $? 2 "$work/err" "^icvconv: .*$work/broken/UTF-32-BIG-ENDIAN\\+UTF-16BE\\.so"

# A closed output pipe: with the default SIGPIPE the converter ends at once
# and silently; with SIGPIPE ignored it reports one write error.
"$icvconv" "$work/big.txt" 2>"$work/err" | head -c 10 >"$work/head.out"
check "closed pipe" "${PIPESTATUS[0]}" 141 "$work/err" ""
[ "$(od -An -tx1 "$work/head.out" | tr -d ' \n')" = "00410041004100410041" ] ||
  fail "closed pipe: head got the wrong bytes"
(trap '' PIPE && exec "$icvconv" "$work/big.txt" 2>"$work/err") | head -c 10 >/dev/null
check "closed pipe, SIGPIPE ignored" "${PIPESTATUS[0]}" 2 "$work/err" '^icvconv: write error: Broken pipe$'

# -o: the target is replaced only by a whole conversion.
echo "old content" >"$work/target"
"$icvconv" -o "$work/target" "$work/big.txt" 2>"$work/err"
check "-o" $? 0 "$work/err" ""
cmp -s "$work/target" "$work/big.out" || fail "-o: target differs from standard output"
echo "old content" >"$work/target"
"$icvconv" -o "$work/target" "$work/big.txt" "$work/dir" 2>"$work/err"
check "-o, failing input" $? 2 "$work/err" "^icvconv: \"$work/dir\": Is a directory\$"
[ "$(cat "$work/target")" = "old content" ] || fail "-o, failing input: target changed"

# -o onto something that is not a regular file writes to it directly and
# leaves it what it was: a FIFO stays a FIFO, and a full device reports the
# full disk (tried only when the FIFO stayed one, since replacing /dev/full
# by a file as root would do harm).
rm -f "$work/out.fifo" && mkfifo "$work/out.fifo"
cat "$work/out.fifo" >"$work/fifo.out" &
reader=$!
"$icvconv" -o "$work/out.fifo" "$work/big.txt" 2>"$work/err"
check "-o onto a FIFO" $? 0 "$work/err" ""
if [ -p "$work/out.fifo" ]; then
  : 4<>"$work/out.fifo" # lets the reader go should nothing have opened it
  wait "$reader"
  cmp -s "$work/fifo.out" "$work/big.out" || fail "-o onto a FIFO: wrong bytes"
  "$icvconv" -o /dev/full "$work/big.txt" 2>"$work/err"
  check "-o onto a full disk" $? 2 "$work/err" '^icvconv: "/dev/full": write error: No space left on device$'
  [ -c /dev/full ] || fail "-o onto a full disk: /dev/full is no longer a device"
else
  fail "-o onto a FIFO: the FIFO was replaced by a file"
  kill "$reader" 2>/dev/null
fi

# A signal while writing with -o: the converter has written part of the
# output to its temporary file and waits for more input from a FIFO. Every
# signal whose default action ends the process, those that dump core too
# (no core file is written here).
# Job control keeps SIGINT from being ignored in the background job.
ulimit -c 0
set -m
for sig in TERM INT HUP QUIT ALRM USR1 USR2 VTALRM PROF PIPE XCPU ABRT RTMIN; do
  for existing in yes no; do
    name="-o, SIG$sig, target exists: $existing"
    rm -f "$work/target" "$work/in.fifo"
    [ "$existing" = yes ] && echo "old content" >"$work/target"
    mkfifo "$work/in.fifo"
    "$icvconv" -o "$work/target" "$work/in.fifo" 2>"$work/err" &
    pid=$!
    exec 3<>"$work/in.fifo"
    cat "$work/big.txt" >&3
    # Wait until the temporary file holds output.
    for _ in $(seq 200); do
      temp=$(find "$work" -maxdepth 1 -name '.target.icvconv-*' -size +0 | head -n 1)
      [ -n "$temp" ] && break
      sleep 0.05
    done
    [ -n "$temp" ] || fail "$name: no temporary file appeared"
    kill -"$sig" "$pid"
    { wait "$pid"; } 2>/dev/null
    status=$?
    exec 3>&-
    want=$((128 + $(kill -l "$sig")))
    check "$name" "$status" "$want" "$work/err" ""
    if [ "$existing" = yes ]; then
      [ "$(cat "$work/target" 2>/dev/null)" = "old content" ] || fail "$name: target changed"
    else
      [ ! -e "$work/target" ] || fail "$name: a target was created"
    fi
    no_temporary_left "$name"
  done
done
set +m

# A file-size limit: the write fails with EFBIG and is reported like any
# other, instead of SIGXFSZ ending the converter with its temporary left.
echo "old content" >"$work/target"
(ulimit -f 100 && exec "$icvconv" -o "$work/target" "$work/big.txt" 2>"$work/err")
check "-o past the file-size limit" $? 2 "$work/err" "^icvconv: \"$work/target\": write error: File too large\$"
[ "$(cat "$work/target")" = "old content" ] || fail "-o past the file-size limit: target changed"
no_temporary_left "-o past the file-size limit"
(ulimit -f 100 && exec "$icvconv" "$work/big.txt" >"$work/limited.out" 2>"$work/err")
check "past the file-size limit" $? 2 "$work/err" '^icvconv: write error: File too large$'

if [ "$failures" -ne 0 ]; then
  echo "$failures converter fault checks failed"
  exit 1
fi
echo "converter fault checks passed"
