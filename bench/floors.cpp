// The truncating copies of floors.h, one per instruction set, each compiled
// for its own set and called only where the processor has it.

#include "floors.h"

#include <immintrin.h>

#include <cstdint>

namespace icv_bench {

namespace {

// The byte of input block position i, 0 to 4 * N - 1, that output byte j
// takes: the value's high byte first, then its low byte.
constexpr unsigned source_byte(unsigned j, bool little_endian) {
  const unsigned high = little_endian ? 1 : 2;
  const unsigned low = little_endian ? 0 : 3;
  return 4 * (j / 2) + (j % 2 == 0 ? high : low);
}

} // namespace

// 8 characters a pass: the low halves of four lanes, sign-extended so that
// the signed pack keeps them exactly; little-endian units then have their
// bytes swapped, once for the eight.
size_t trunc_sse2(const unsigned char *in, size_t chars, unsigned char *out,
                  bool little_endian) {
  const size_t blocks = chars / 8;
  for (size_t i = 0; i < blocks; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    __m128i u;
    if (little_endian) {
      u = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                          _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
      u = _mm_or_si128(_mm_slli_epi16(u, 8), _mm_srli_epi16(u, 8));
    } else {
      u = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), u);
    in += 32;
    out += 16;
  }
  return blocks * 8;
}

// 16 characters a pass: a byte shuffle of each 32 input bytes puts the output
// bytes of each 128-bit lane in one half of it, a 64-bit permute orders them.
__attribute__((target("avx2"))) size_t trunc_avx2(const unsigned char *in,
                                                  size_t chars,
                                                  unsigned char *out,
                                                  bool little_endian) {
  alignas(32) unsigned char picks[32];
  for (unsigned j = 0; j < 32; ++j) {
    const unsigned k = j % 16;
    picks[j] = k < 8 ? static_cast<unsigned char>(source_byte(k, little_endian))
                     : 0x80;
  }
  const __m256i pick_a =
      _mm256_load_si256(reinterpret_cast<const __m256i *>(picks));
  const __m256i pick_b = _mm256_alignr_epi8(pick_a, pick_a, 8);
  const size_t blocks = chars / 16;
  for (size_t i = 0; i < blocks; ++i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    __m256i units = _mm256_or_si256(_mm256_shuffle_epi8(a, pick_a),
                                    _mm256_shuffle_epi8(b, pick_b));
    // As it stands: clang would move the permute ahead of the OR, into two.
    __asm__("" : "+x"(units));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm256_permute4x64_epi64(units, 0xD8));
    in += 64;
    out += 32;
  }
  return blocks * 16;
}

// 32 characters a pass: one two-source byte permute (VBMI) of 128 input
// bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t
trunc_avx512(const unsigned char *in, size_t chars, unsigned char *out,
             bool little_endian) {
  alignas(64) unsigned char picks[64];
  for (unsigned j = 0; j < 64; ++j) {
    picks[j] = static_cast<unsigned char>(source_byte(j, little_endian));
  }
  const __m512i pick = _mm512_load_si512(picks);
  const size_t blocks = chars / 32;
  for (size_t i = 0; i < blocks; ++i) {
    const __m512i a = _mm512_loadu_si512(in);
    const __m512i b = _mm512_loadu_si512(in + 64);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi8(a, pick, b));
    in += 128;
    out += 64;
  }
  return blocks * 32;
}

} // namespace icv_bench
