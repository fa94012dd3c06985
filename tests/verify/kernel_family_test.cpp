// No kernel family is silently dead: each capped twin's resolver hands the
// dynamic linker the entries of the family the twin is named for, and the
// uncapped twin's those of the family the shipped module runs here (the
// widest the processor has, up to the build's cap). The twins say what
// their resolvers chose through an export of their own; the shipped files
// have no such export. A family the processor lacks is skipped with a
// message that names it.

#include "modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace icv_test;

// A twin directory (lib/icv-<dir>/) and the family its resolver must choose.
struct twin_case {
  std::string dir;
  std::string family;
};

void PrintTo(const twin_case &c, std::ostream *os) { *os << c.dir; }

std::vector<twin_case> twin_cases() {
  std::vector<twin_case> cases;
  for (const std::string &f : twin_families()) {
    cases.push_back({f, f});
  }
  const std::string level = ICV_TEST_SHIPPED_LEVEL;
  if (level != "scalar") {
    cases.push_back({"probe", family_at_level(level)});
#if defined(__x86_64__)
    if (level == "auto" && family_at_level(level) != "avx512") {
      // Where the processor lacks it, a skipped case says so.
      cases.push_back({"probe", "avx512"});
    }
#endif
  }
  return cases;
}

class kernel_family : public testing::TestWithParam<twin_case> {};

TEST_P(kernel_family, resolver_chooses_the_family_named) {
  const twin_case &c = GetParam();
  const std::string lacks = lacking(c.family);
  if (!lacks.empty()) {
    GTEST_SKIP() << lacks;
  }
  const bool le = little_endian_under_test();
  const module_api m = load_module(twin_path(le, c.dir), le);
  ASSERT_NE(m.kernel_family, nullptr) << m.path << " has no probe";
  EXPECT_EQ(std::string(m.kernel_family()), c.family) << m.path;
}

INSTANTIATE_TEST_SUITE_P(twins, kernel_family, testing::ValuesIn(twin_cases()),
                         [](const testing::TestParamInfo<twin_case> &p) {
                           return p.param.dir == p.param.family
                                      ? p.param.dir
                                      : p.param.dir + "_" + p.param.family;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(kernel_family);

} // namespace
