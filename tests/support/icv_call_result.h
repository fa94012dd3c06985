// The outcome of one iconv-shaped call, whoever made it: the module, glibc's
// iconv(3) through the bridge, or the reference model.
#ifndef ICV_TEST_CALL_RESULT_H
#define ICV_TEST_CALL_RESULT_H

#include "icv_bytes.h"

#include <cstddef>

namespace icv_test {

constexpr size_t FAIL = static_cast<size_t>(-1);
constexpr unsigned char CANARY = 0xA5;

struct call_result {
  size_t result = 0;    // replacement count, or FAIL
  int err = 0;          // errno when result is FAIL, else 0
  size_t consumed = 0;  // input bytes consumed
  size_t written = 0;   // output bytes written
  bytes out;            // the bytes written
  bool overrun = false; // a byte past the stored output position changed
  bool operator==(const call_result &) const = default;
};

} // namespace icv_test

#endif
