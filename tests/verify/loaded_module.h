// The verification tests and fuzzers use the shared test loader.
#ifndef ICV_VERIFY_LOADED_MODULE_H
#define ICV_VERIFY_LOADED_MODULE_H

#include "icv_loaded_module.h"

namespace icv_verify {
using icv_test::load_module;
using icv_test::module_api;
using icv_test::path_from_env;
} // namespace icv_verify

#endif
