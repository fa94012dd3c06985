#!/usr/bin/env bash
# The Debian package: built with the package preset, inspected, then (CI
# runs as root) installed with dpkg, used through the system's iconv without
# GCONV_PATH, and purged; the test checks that the system is as before.
set -euo pipefail
cd "$(dirname "$0")/../.."
ICV_PACKAGE_INSTALL_TEST=1 bash tests/package/package_test.sh
