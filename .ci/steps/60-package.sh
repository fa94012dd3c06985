#!/usr/bin/env bash
# The Debian packages: built by dpkg-buildpackage from a copy of the tree in
# a scratch directory, checked with lintian and inspected, then, in CI (as
# root), installed with dpkg, used through the system's iconv without
# GCONV_PATH and purged; the test checks that the system is as before.
# Elsewhere the install is skipped, and says so: it changes the system.
#
# The packages are built with "nocheck": scripts/test.sh has just run the
# whole test suite on this tree, so running it again inside dpkg-buildpackage
# would only double the step's time. The nocheck build profile also leaves
# the tests out of the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
install=0
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
  install=1
else
  echo "SKIP: installing the packages (only in CI, as root); building and inspecting them"
fi
DEB_BUILD_OPTIONS="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
  DEB_BUILD_PROFILES="nocheck${DEB_BUILD_PROFILES:+ $DEB_BUILD_PROFILES}" \
  ICV_PACKAGE_INSTALL_TEST=$install bash tests/package/package_test.sh
