// Facts of the x86-64 kernels about characters as loaded raw: four input
// bytes in one 32-bit lane, loaded little-endian whatever the text's order.
#ifndef ICV_MODULE_BLOCK_X86_H
#define ICV_MODULE_BLOCK_X86_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace icv::block::x86 {

// Masks on a raw lane: the bytes of a character's upper half, which are zero
// for a BMP character, in either byte order.
template <bool LE> struct raw_masks {
  static constexpr uint32_t upper = LE ? 0xFFFF0000u : 0x0000FFFFu;
};

constexpr int32_t as_i32(uint32_t v) { return static_cast<int32_t>(v); }

// A BMP value's 16 bits with their two bytes swapped: its UTF-16BE unit read
// as a little-endian word, as the SSE2 BMP loop's units hold it.
constexpr int16_t swapped_unit(uint32_t c) {
  return static_cast<int16_t>((c & 0xFFu) << 8 | (c >> 8 & 0xFFu));
}

// Vector constants as data, N bytes of them, loaded once per run (through
// steer::opaque): a broadcast constant built from an immediate can be rebuilt
// inside a loop on every pass (two or three instructions), where a load from
// data stays in a register or becomes a memory operand.
template <size_t N> struct alignas(N) vector_bytes { unsigned char bytes[N]; };

// A 32-bit value in every lane.
template <size_t N> constexpr vector_bytes<N> splat32(uint32_t v) {
  vector_bytes<N> t{};
  for (size_t i = 0; i < N; ++i) {
    t.bytes[i] = static_cast<unsigned char>(v >> (8 * (i % 4)));
  }
  return t;
}

// Byte indices for a byte shuffle (which picks within each 16-byte lane)
// that reverse the bytes of each W-byte element: W 4 turns the characters of
// a big-endian text into values, W 2 swaps the bytes of each 16-bit unit.
template <size_t N, size_t W> constexpr vector_bytes<N> reverse_picks() {
  vector_bytes<N> t{};
  for (size_t i = 0; i < N; ++i) {
    const size_t j = i % 16;
    t.bytes[i] = static_cast<unsigned char>(j - j % W + (W - 1 - j % W));
  }
  return t;
}

} // namespace icv::block::x86

#endif
