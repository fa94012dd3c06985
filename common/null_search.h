// Null-character search for the one-shot conversion.
#ifndef ICV_COMMON_NULL_SEARCH_H
#define ICV_COMMON_NULL_SEARCH_H

#include <cstddef>
#include <cstring>

namespace icv {

// The search one unit at a time from offset `from` (a multiple of `width`):
// the reference, and the tail of the vector search.
inline size_t find_null_from(const unsigned char *text, size_t from, size_t len,
                             unsigned width) {
  static constexpr unsigned char zero_pattern[4] = {0, 0, 0, 0};
  if (width > len) {
    return len;
  }
  const size_t last = len - width;
  for (size_t off = from; off <= last; off += width) {
    if (std::memcmp(text + off, zero_pattern, width) == 0) {
      return off;
    }
  }
  return len;
}

#if defined(ICV_VECTOR_NULL_SEARCH) && !defined(ICV_SCALAR_ONLY)
// Vector search for widths 2 and 4 (null_search.cpp), kernel chosen when the
// module is loaded; other widths go one unit at a time.
size_t find_null_units(const unsigned char *text, size_t len, unsigned width);
#else
inline size_t find_null_units(const unsigned char *text, size_t len,
                              unsigned width) {
  return find_null_from(text, 0, len, width);
}
#endif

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
  return find_null_units(text, len, width);
}

} // namespace icv

#endif
