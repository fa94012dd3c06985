#include "icv_test_util.h"

#include <gtest/gtest.h>

using namespace icv_test;

TEST(Stream, Smoke) {
  handle h;
  call_result r = h.convert(hex("00 00 00 41"));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.out, hex("00 41"));
}
