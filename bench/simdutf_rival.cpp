// The simdutf rival of simdutf_rival.h, the one file that includes simdutf.

#include "simdutf_rival.h"

#include <simdutf.h>

namespace icv_bench {

size_t simdutf_convert(const unsigned char *in, size_t chars,
                       unsigned char *out) {
  return 2 * simdutf::convert_utf32_to_utf16be(
                 reinterpret_cast<const char32_t *>(in), chars,
                 reinterpret_cast<char16_t *>(out));
}

const char *simdutf_kernel() {
  return simdutf::get_active_implementation()->name().data();
}

} // namespace icv_bench
