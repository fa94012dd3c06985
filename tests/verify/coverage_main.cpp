// Prints which kernel families the checks of this build run on this
// processor and which they skip for want of its instruction set, in one line
// for CI's log:
//   kernel families checked on x86-64: avx2 (shipped), avx2, sse2, portable,
//   scalar; skipped: avx512 (the AVX-512 kernel did not run: ...)
// Each twin's resolver is asked which family it chose, so a family is named
// as checked only where its kernel runs. Exits 1 where a twin runs another
// family than the one it is named for.

#include "icv_loaded_module.h"

#include <cstdio>
#include <string>

int main() {
  using namespace icv_test;
  std::string checked;
  std::string skipped;
  int status = 0;
  for (const module_api &m : module_set_of(false)) {
    if (!m.skip.empty()) {
      skipped += (skipped.empty() ? "" : "; ") + m.family + " (" + m.skip + ")";
      continue;
    }
    std::string name = m.family;
    if (m.label != m.family) {
      name += " (shipped)";
    }
    if (m.kernel_family != nullptr && m.kernel_family() != m.family) {
      name += " [runs " + std::string(m.kernel_family()) + "!]";
      status = 1;
    }
    checked += (checked.empty() ? "" : ", ") + name;
  }
  std::printf("kernel families checked on %s: %s; skipped: %s\n",
#if defined(__x86_64__)
              "x86-64",
#elif defined(__aarch64__)
              "aarch64",
#elif defined(__s390x__)
              "s390x",
#else
              "this processor",
#endif
              checked.c_str(), skipped.empty() ? "none" : skipped.c_str());
  return status;
}
