// Test access to the built module through dlopen/dlsym, loaded once per
// process exactly as a host loads it.
#ifndef ICV_TEST_MODULE_H
#define ICV_TEST_MODULE_H

#include "icv_loaded_module.h"

#include <string>

namespace icv_test {

inline std::string module_path() {
  return path_from_env("ICV_TEST_MODULE", ICV_MODULE_PATH);
}

// The loaded module; a load failure ends the test process with a message.
inline const module_api &mod() {
  static const module_api api = load_module(module_path());
  return api;
}

} // namespace icv_test

#endif
