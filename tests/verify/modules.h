// The two module files every check runs against, the shipped module and its
// scalar-only twin, as the parameter of the verification tests.
#ifndef ICV_VERIFY_MODULES_H
#define ICV_VERIFY_MODULES_H

#include "icv_loaded_module.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace icv_verify {

using icv_test::both_modules;
using icv_test::module_api;
using icv_test::scalar_twin;
using icv_test::shipped;

// How test names show a module parameter.
inline void PrintTo(const module_api *m, std::ostream *os) {
  *os << (m == &shipped() ? "shipped module" : "scalar-only twin");
}

// The parameter's part of a test name.
inline std::string
module_name(const testing::TestParamInfo<const module_api *> &p) {
  return p.param == &shipped() ? "shipped" : "scalar";
}

} // namespace icv_verify

#endif
