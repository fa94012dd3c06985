#!/usr/bin/env bash
# Runs the runnable blocks of every README.md, as a reader of a fresh clone
# would after the first command: the committed tree is cloned into a
# temporary directory, its build/default points at the build under test,
# and the blocks of each file run in order in one shell from the top of the
# clone. A runnable block is a ```sh block right after the line
# <!-- runnable -->. Fails naming the first block that fails, when the
# blocks leave files in the clone that it does not ignore, or when a README
# calls sudo directly (as root there may be none).
# Usage: readme_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
skip=77
command -v git >/dev/null || { echo "skipped: git is not installed"; exit $skip; }
head=$(git -C "$src" rev-parse HEAD 2>/dev/null) ||
  { echo "skipped: $src is not a git checkout"; exit $skip; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
clone=$tmp/clone
git clone -q --no-checkout "$src" "$clone"
git -C "$clone" checkout -q "$head"
mkdir -p "$clone/build"
ln -s "$build" "$clone/build/default"

cd "$clone"
readmes=$( (echo README.md; git ls-files '*/README.md') | awk '!seen[$0]++')
blocks=0
for readme in $readmes; do
  script=$tmp/$(echo "$readme" | tr / _).sh
  # Each block becomes its lines, preceded by the name it is reported by.
  awk -v file="$readme" '
    /^<!-- runnable -->$/ { armed = 1; next }
    armed && /^```sh$/ { inside = 1; armed = 0; n++
      printf "block=\"%s, block %d (line %d)\"\n", file, n, NR; next }
    inside && /^```$/ { inside = 0; next }
    inside { print; next }
    { armed = 0 }
  ' "$readme" >"$script"
  [ -s "$script" ] || continue
  blocks=$((blocks + $(grep -c '^block=' "$script")))
  echo "=== $readme"
  if ! env -u ICV_MODULE_PATH -u GCONV_PATH bash -c \
      'set -euo pipefail; trap '\''echo "FAILED: $block" >&2'\'' ERR; source "$1"' \
      bash "$script"; then
    echo "a runnable block of $readme failed (script: $(cat "$script"))" >&2
    exit 1
  fi
done
[ "$blocks" -gt 0 ] || { echo "no runnable blocks found"; exit 1; }
# The examples leave the clone as it was, but for names it ignores.
left=$(git -C "$clone" status --porcelain)
[ -z "$left" ] || { printf 'the runnable blocks left in the clone:\n%s\n' "$left" >&2; exit 1; }
# Commands are written to run as written both as root, which may have no
# sudo, and as a user with sudo: sudo only through a variable set so.
if grep -n '^sudo \|[;&|] *sudo ' $readmes >"$tmp/sudo"; then
  printf 'a README calls sudo directly (use $sudo, empty as root):\n%s\n' \
    "$(cat "$tmp/sudo")" >&2
  exit 1
fi
echo "$blocks runnable blocks ran"
