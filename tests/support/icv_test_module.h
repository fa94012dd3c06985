// The module the behaviour tests drive: the shipped one under test, loaded
// once per process exactly as a host loads it, and its input texts in the
// byte order it reads without a byte-order mark.
#ifndef ICV_TEST_MODULE_H
#define ICV_TEST_MODULE_H

#include "icv_bytes.h"
#include "icv_loaded_module.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace icv_test {

// The loaded module: the file a parameterised check runs on, else the shipped
// one. A load failure ends the test process with a message.
inline const module_api &mod() {
  const module_api *m = current_module();
  return m != nullptr ? *m : shipped();
}

// The byte order the module under test reads a text in without a mark.
inline bool default_le() { return module_under_test().little_endian; }

// Values, or ASCII text, as UTF-32 in that order.
inline bytes text(const std::vector<uint32_t> &values) {
  return utf32(values, default_le());
}
inline bytes text(std::string_view ascii) { return utf32(ascii, default_le()); }
inline bytes text(const char *ascii) { return text(std::string_view(ascii)); }

// UTF-32 written in hex most significant byte first ("0000FEFF 00000041"),
// as the module under test sees it: the bytes as written for the big-endian
// module, each whole four-byte unit reversed for the little-endian one, so
// that a fixture means the same to both (a mark that agrees with the default
// order, one that switches it, the same values). A cut-short tail stays as
// written.
inline bytes text_hex(std::string_view written) {
  bytes b = hex(written);
  return default_le() ? reverse_units(b) : b;
}

} // namespace icv_test

#endif
