#!/usr/bin/env bash
# Installs the Debian packages that are not installed yet: those listed in
# scripts/packages.txt (what the default build and its tests need), in any
# list file given as an argument (one package or comment a line), and those
# a preset given by name needs beyond the default:
#   bash scripts/setup.sh                       # the default build
#   bash scripts/setup.sh cross-s390x bench     # and those presets
#   bash scripts/setup.sh .ci/packages/*.txt    # and CI's lists
set -euo pipefail
cd "$(dirname "$0")/.."

# What each preset needs beyond scripts/packages.txt.
preset_packages() {
  case "$1" in
    default|clang|scalar|debug-asan|clang-asan|ubsan|tsan|fuzz) ;;
    bench|bench-clang) echo libbenchmark-dev libicu-dev icu-devtools time ;;
    cross-s390x) echo g++-s390x-linux-gnu qemu-user googletest ;;
    cross-aarch64) echo g++-aarch64-linux-gnu qemu-user googletest ;;
    cross-aarch64-clang) echo g++-aarch64-linux-gnu clang qemu-user googletest ;;
    *) return 1 ;;
  esac
}

wanted=$(grep -hv '^\s*#' scripts/packages.txt)
for arg in "$@"; do
  if [ -f "$arg" ]; then
    wanted+=" $(grep -hv '^\s*#' "$arg")"
  elif extra=$(preset_packages "$arg"); then
    wanted+=" $extra"
  else
    echo "setup.sh: '$arg' is neither a package list file nor a preset" \
      "($(cmake --list-presets 2>/dev/null | sed -n 's/^ *"\([^"]*\)".*/\1/p' |
        tr '\n' ' '))" >&2
    exit 2
  fi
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
