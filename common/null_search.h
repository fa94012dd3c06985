// Null-character search for the one-shot conversion.
#ifndef ICV_COMMON_NULL_SEARCH_H
#define ICV_COMMON_NULL_SEARCH_H

#include <cstddef>
#include <cstring>

namespace icv {

// Offset of the first null character of `width` zero bytes (1 to 4) that
// starts at a multiple of `width`, or `len` when there is none. A trailing
// piece shorter than `width` is never examined.
inline size_t find_null(const unsigned char *text, size_t len, unsigned width) {
  if (width == 1) {
    const void *hit = std::memchr(text, 0, len);
    return hit != nullptr ? static_cast<size_t>(
                                static_cast<const unsigned char *>(hit) - text)
                          : len;
  }
  static constexpr unsigned char zero_pattern[4] = {0, 0, 0, 0};
  if (width > len) {
    return len;
  }
  const size_t last = len - width;
  for (size_t off = 0; off <= last; off += width) {
    if (std::memcmp(text + off, zero_pattern, width) == 0) {
      return off;
    }
  }
  return len;
}

} // namespace icv

#endif
