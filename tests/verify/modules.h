// The two module files every check runs against: the shipped module and its
// scalar-only twin. ICV_TEST_MODULE and ICV_TEST_MODULE_SCALAR replace their
// paths at run time (for instance for a cross-built module).
#ifndef ICV_VERIFY_MODULES_H
#define ICV_VERIFY_MODULES_H

#include "loaded_module.h"

#include <ostream>
#include <vector>

namespace icv_verify {

inline const module_api &shipped() {
  static const module_api m =
      load_module(path_from_env("ICV_TEST_MODULE", ICV_MODULE_PATH));
  return m;
}

inline const module_api &scalar_twin() {
  static const module_api m = load_module(
      path_from_env("ICV_TEST_MODULE_SCALAR", ICV_MODULE_SCALAR_PATH));
  return m;
}

// How test names show a module parameter.
inline void PrintTo(const module_api *m, std::ostream *os) {
  *os << (m == &shipped() ? "shipped module" : "scalar-only twin");
}

inline std::vector<const module_api *> both_modules() {
  return {&shipped(), &scalar_twin()};
}

} // namespace icv_verify

#endif
