// The checks that run on every kernel family: a test suite whose parameter is
// one entry of the module under test's set (the shipped file, each capped
// twin, the scalar-only twin). An entry for a family the processor lacks
// skips with a message that names it; test names end in the entry's label
// ("shipped_avx2", "sse2", "scalar", ...).
//
//   class split : public icv_test::module_test {};
//   TEST_P(split, ...) { const module_api &m = *GetParam(); ... }
//   ICV_FOR_EVERY_MODULE_FILE(split);
#ifndef ICV_TEST_MODULE_PARAM_H
#define ICV_TEST_MODULE_PARAM_H

#include "icv_loaded_module.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace icv_test {

class module_test : public testing::TestWithParam<const module_api *> {
protected:
  void SetUp() override {
    if (!GetParam()->skip.empty()) {
      GTEST_SKIP() << GetParam()->skip;
    }
    current_module() = GetParam();
  }
  void TearDown() override { current_module() = nullptr; }
};

// Shows the directory of the file (the same for both modules' files).
inline void PrintTo(const module_api *m, std::ostream *os) {
  if (m->path.empty()) {
    *os << "no file";
    return;
  }
  const std::string dir = m->path.substr(0, m->path.find_last_of('/'));
  *os << dir.substr(dir.find_last_of('/') + 1);
}

inline std::string
module_label(const testing::TestParamInfo<const module_api *> &p) {
  return p.param->label;
}

} // namespace icv_test

#define ICV_FOR_EVERY_MODULE_FILE(suite)                                       \
  INSTANTIATE_TEST_SUITE_P(modules, suite,                                     \
                           testing::ValuesIn(icv_test::module_params()),       \
                           icv_test::module_label)

#endif
