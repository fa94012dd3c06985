// The module the behaviour tests drive: the shipped one, loaded once per
// process exactly as a host loads it.
#ifndef ICV_TEST_MODULE_H
#define ICV_TEST_MODULE_H

#include "icv_loaded_module.h"

namespace icv_test {

// The loaded module; a load failure ends the test process with a message.
inline const module_api &mod() { return shipped(); }

} // namespace icv_test

#endif
