#!/usr/bin/env bash
# The README's test command: installs the Debian packages that are missing
# (scripts/setup.sh), removes build/default, then configures, builds and
# runs every test of the default preset there, from nothing. Nothing of an
# earlier build is reused; other build directories are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build/default
cmake --workflow --preset default
