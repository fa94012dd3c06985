#!/bin/sh
# Checks that no ELF file under the given directories carries a library
# search path the dynamic loader would resolve against the current
# directory: every RPATH and RUNPATH entry must be an absolute path or start
# with $ORIGIN. An empty entry (as in "/lib:" or "::") and a relative one
# ("lib", "./lib", "../lib") name the directory the program happens to run
# in, where anyone may have put a library of the same name.
#   check_runpath.sh DIR...
set -eu
status=0
checked=0
list=$(mktemp)
trap 'rm -f "$list" "$list.paths" "$list.err"' EXIT
# Tests that run beside this one create and remove files in the build tree:
# one that vanishes while find walks is no error here, any other error is.
if ! find "$@" -type f -size +63c >"$list" 2>"$list.err"; then
  if grep -v 'No such file or directory' "$list.err" | grep -q .; then
    cat "$list.err" >&2
    exit 1
  fi
fi
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  checked=$((checked + 1))
  readelf -d "$file" 2>/dev/null |
    sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\1 \2/p' >"$list.paths" || true
  while read -r kind paths; do
    # Split on ':' keeping empty entries, which read would merge.
    rest="$paths:"
    while [ -n "$rest" ]; do
      entry=${rest%%:*}
      rest=${rest#*:}
      case "$entry" in
      /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
      *)
        echo "$file: $kind entry \"$entry\" is not absolute or \$ORIGIN-based ($kind: $paths)"
        status=1
        ;;
      esac
    done
  done <"$list.paths"
done <"$list"
rm -f "$list.paths"
[ "$checked" -gt 0 ] || { echo "no ELF file found under $*"; exit 1; }
[ "$status" -ne 0 ] || echo "$checked ELF files: every search path entry is absolute or \$ORIGIN-based"
exit $status
