// Null-character search for the one-shot conversion.
#ifndef ICV_COMMON_NULL_SEARCH_H
#define ICV_COMMON_NULL_SEARCH_H

#include <cstddef>
#include <cstdint>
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

// The search for widths 2 and 4 a 32-byte stretch at a time in 64-bit words,
// for processors without a vector search: (x - ONES) & ~x & HIGHS is nonzero
// exactly when a unit of x is zero, so one test covers four words, and the
// stretch with a null is then searched a unit at a time.
template <unsigned W>
inline size_t find_null_words(const unsigned char *text, size_t len) {
  constexpr uint64_t ONES =
      W == 4 ? uint64_t{0x0000000100000001u} : uint64_t{0x0001000100010001u};
  constexpr uint64_t HIGHS = ONES << (8 * W - 1);
  const auto zero_units = [](const unsigned char *p) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return (x - ONES) & ~x & HIGHS;
  };
  size_t off = 0;
  for (; len - off >= 32; off += 32) {
    const unsigned char *p = text + off;
    if ((zero_units(p) | zero_units(p + 8) | zero_units(p + 16) |
         zero_units(p + 24)) != 0) {
      break;
    }
  }
  return find_null_from(text, off, len, W);
}

// The search without vector instructions, for any width.
inline size_t find_null_portable(const unsigned char *text, size_t len,
                                 unsigned width) {
  if (width == 4) {
    return find_null_words<4>(text, len);
  }
  if (width == 2) {
    return find_null_words<2>(text, len);
  }
  return find_null_from(text, 0, len, width);
}

#if !defined(ICV_SCALAR_ONLY)
// Vector search for widths 2 and 4 (null_search.cpp), kernel chosen when the
// module is loaded; other widths go one unit at a time.
size_t find_null_units(const unsigned char *text, size_t len, unsigned width);
#else
inline size_t find_null_units(const unsigned char *text, size_t len,
                              unsigned width) {
  return find_null_portable(text, len, width);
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
