// Byte-order evidence of a text: which values are characters in each order.
#include <icv/byte_order.hpp>

namespace icv::host {

namespace {

constexpr std::size_t unit = 4;

// 1 for an illegal value, else 0; no branch, so the counting loop below
// can take several values at a time.
constexpr std::uint32_t illegal(std::uint32_t v) noexcept {
  return static_cast<std::uint32_t>(v > 0x10FFFFu) |
         static_cast<std::uint32_t>((v & 0xFFFFF800u) == 0xD800u) |
         static_cast<std::uint32_t>((v & 0xFFFFFFFEu) == 0xFFFEu);
}

} // namespace

bool legal_character(std::uint32_t value) noexcept {
  return illegal(value) == 0;
}

std::uint32_t read_character(const std::byte *p, bool little_endian) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < unit; ++i) {
    const std::size_t k = little_endian ? unit - 1 - i : i;
    v = (v << 8) | static_cast<std::uint32_t>(p[k]);
  }
  return v;
}

illegal_count count_illegal(std::span<const std::byte> bytes,
                            bool little_endian) noexcept {
  std::uint64_t bad = 0, swapped = 0;
  const std::size_t n = bytes.size() / unit;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v =
        read_character(bytes.data() + i * unit, little_endian);
    const std::uint32_t here = illegal(v);
    bad += here;
    swapped += here & (illegal(__builtin_bswap32(v)) ^ 1u);
  }
  return {bad, swapped};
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
