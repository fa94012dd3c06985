// The module files every check runs against: the shipped module, the capped
// twins of the narrower kernel families and the scalar-only twin, as the
// parameter of the verification tests.
#ifndef ICV_VERIFY_MODULES_H
#define ICV_VERIFY_MODULES_H

#include "icv_loaded_module.h"
#include "icv_module_param.h"

namespace icv_verify {

using icv_test::module_api;
using icv_test::module_test;
using icv_test::shipped;

} // namespace icv_verify

#endif
