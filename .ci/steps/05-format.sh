#!/usr/bin/env bash
# Every C and C++ file of the project is formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/../.."
git ls-files -z '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "formatting: $(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | wc -l) files as .clang-format says"
