#!/usr/bin/env bash
# Installs the Debian packages that are not installed yet: those of
# scripts/packages/default.txt (what the default build and its tests need),
# and those that each name given needs beyond them: a preset, or a list of
# scripts/packages/ (one package or comment a line):
#   bash scripts/setup.sh                       # the default build
#   bash scripts/setup.sh cross-s390x bench     # and those presets
#   bash scripts/setup.sh ci package            # and CI's own steps, the package
set -euo pipefail
cd "$(dirname "$0")/.."
lists=scripts/packages

# The lists a name stands for beyond the default one.
lists_of() {
  case "$1" in
    default|clang|scalar|debug-asan|clang-asan|ubsan|tsan|fuzz) ;;
    bench|bench-clang) echo bench ;;
    cross-s390x) echo cross cross-s390x ;;
    cross-aarch64|cross-aarch64-clang) echo cross cross-aarch64 ;;
    *)
      [ -f "$lists/$1.txt" ] || return 1
      echo "$1"
      ;;
  esac
}

wanted=$(grep -hv '^\s*#' "$lists/default.txt")
for arg in "$@"; do
  if ! names=$(lists_of "$arg"); then
    echo "setup.sh: '$arg' is neither a preset" \
      "($(cmake --list-presets 2>/dev/null | sed -n 's/^ *"\([^"]*\)".*/\1/p' |
        tr '\n' ' '))nor a list of $lists ($(cd "$lists" && ls | sed 's/\.txt$//' | tr '\n' ' '))" >&2
    exit 2
  fi
  for name in $names; do
    wanted+=" $(grep -hv '^\s*#' "$lists/$name.txt")"
  done
done

missing=()
for pkg in $(echo "$wanted" | tr -s ' \n' '\n' | sort -u); do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
