#!/usr/bin/env bash
# Installs what is missing, builds from scratch into build/default and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --workflow --preset default --fresh
