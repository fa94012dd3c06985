// Every test of this program sees the build's module directory through
// GCONV_PATH. glibc reads it once, at the first iconv_open, so it is set
// before any test runs; ICV_MODULE_PATH is cleared so that only the modules
// beside the bridge count.
#include <cstdlib>

namespace {
const bool environment_set = [] {
  setenv("GCONV_PATH", ICV_BRIDGE_DIR, 1);
  unsetenv("ICV_MODULE_PATH");
  return true;
}();
} // namespace
