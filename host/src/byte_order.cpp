// Byte-order evidence of a text: which values are characters in each order.
#include <icv/byte_order.hpp>
#include <icv/text.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace icv::host {

namespace {

constexpr std::size_t unit = ICV_CHAR_BYTES;

} // namespace

bool legal_character(std::uint32_t value) noexcept {
  return icv_illegal_value(value) == 0;
}

std::uint32_t read_character(const std::byte *p, bool little_endian) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < unit; ++i) {
    const std::size_t k = little_endian ? unit - 1 - i : i;
    v = (v << 8) | static_cast<std::uint32_t>(p[k]);
  }
  return v;
}

namespace {

// On x86-64 the counting loop is built twice, and the AVX2 one is taken
// where the processor has it (its byte shuffle turns eight values at once).
// Not under ThreadSanitizer: the clones' resolvers run while the library is
// relocated, before the sanitizer's run-time has started, and an
// instrumented resolver kills every program that loads the library.
#if defined(__SANITIZE_THREAD__)
#define ICV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ICV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && !defined(ICV_THREAD_SANITIZER)
#define ICV_COUNT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ICV_COUNT_CLONES
#endif

// Counts the n values at p, taken as the machine stores them and each
// first given to order, 64 at a time. The swapped form is looked at only
// in a block that has an illegal value, so a clean text costs one test a
// value.
template <class Order>
__attribute__((always_inline)) inline void
count_in(const std::byte *p, std::size_t n, Order order, illegal_count &c) {
  constexpr std::size_t block = 64;
  for (std::size_t at = 0; at < n; at += block) {
    const std::size_t end = std::min(n, at + block);
    std::uint32_t bad = 0;
    for (std::size_t i = at; i < end; ++i) {
      std::uint32_t v;
      std::memcpy(&v, p + i * unit, unit);
      bad += icv_illegal_value(order(v));
    }
    if (bad == 0) {
      continue;
    }
    c.illegal += bad;
    for (std::size_t i = at; i < end; ++i) {
      std::uint32_t v;
      std::memcpy(&v, p + i * unit, unit);
      v = order(v);
      c.swapped +=
          icv_illegal_value(v) & (icv_illegal_value(__builtin_bswap32(v)) ^ 1u);
    }
  }
}

struct as_stored {
  std::uint32_t operator()(std::uint32_t v) const { return v; }
};
struct turned {
  std::uint32_t operator()(std::uint32_t v) const {
    return __builtin_bswap32(v);
  }
};

ICV_COUNT_CLONES void count_stored(const std::byte *p, std::size_t n,
                                   illegal_count &c) {
  count_in(p, n, as_stored{}, c);
}

ICV_COUNT_CLONES void count_turned(const std::byte *p, std::size_t n,
                                   illegal_count &c) {
  count_in(p, n, turned{}, c);
}

} // namespace

illegal_count count_illegal(std::span<const std::byte> bytes,
                            bool little_endian) noexcept {
  // Values are turned when the text's order is not the machine's.
  const bool turn =
      little_endian != (std::endian::native == std::endian::little);
  illegal_count c;
  const std::size_t n = bytes.size() / unit;
  if (turn) {
    count_turned(bytes.data(), n, c);
  } else {
    count_stored(bytes.data(), n, c);
  }
  return c;
}

bool looks_swapped(const byte_order_evidence &e) noexcept {
  if (e.marked) {
    return false; // the writer said which order it used
  }
  if (e.first_swapped) {
    return true;
  }
  return e.bad > e.characters - e.bad && e.bad_swapped > e.bad - e.bad_swapped;
}

} // namespace icv::host
