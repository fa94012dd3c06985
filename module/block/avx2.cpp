// AVX2 kernel: blocks of 16 BMP characters (64 input bytes), and a step for
// blocks of 8 characters of any kind once supplementary characters turn up.

#include "block.h"

#if defined(ICV_BLOCK_X86)

#include "pack_picks.h"
#include "target.h"
#include "x86.h"

ICV_TARGET_BEGIN("avx2,bmi,bmi2")

#include "entries.h"

namespace icv::block::avx2 {

using chars::cursor;
using chars::stops;
using x86::as_i32;

// Lanes of raw lanes r that are not plain BMP characters.
template <bool LE, stopping STOP> inline __m256i bad_lanes(__m256i r, stops s) {
  using m = x86::raw_masks<LE>;
  __m256i bad = _mm256_and_si256(r, _mm256_set1_epi32(as_i32(m::upper)));
  bad = _mm256_or_si256(
      bad,
      _mm256_cmpeq_epi32(
          _mm256_and_si256(r, _mm256_set1_epi32(as_i32(m::surrogate_mask))),
          _mm256_set1_epi32(as_i32(m::surrogate_bits))));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(
               _mm256_and_si256(r, _mm256_set1_epi32(as_i32(m::nonchar))),
               _mm256_set1_epi32(as_i32(m::nonchar))));
  if constexpr (STOP == stopping::letters) {
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi32(r, _mm256_set1_epi32(as_i32(m::bmp(s.first)))));
    bad = _mm256_or_si256(
        bad,
        _mm256_cmpeq_epi32(r, _mm256_set1_epi32(as_i32(m::bmp(s.second)))));
  }
  return bad;
}

// Blocks of 8 characters after which the AVX2 mixed step, having met no
// supplementary character in them, hands back to the BMP loop.
constexpr unsigned BMP_AGAIN = 8;

// The character values of 8 characters as loaded.
template <bool LE> inline __m256i values(__m256i raw) {
  if constexpr (LE) {
    return raw;
  } else {
    return _mm256_shuffle_epi8(raw, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11,
                                                     10, 9, 8, 15, 14, 13, 12,
                                                     3, 2, 1, 0, 7, 6, 5, 4, 11,
                                                     10, 9, 8, 15, 14, 13, 12));
  }
}

// Whether all 8 character values are valid and none is a stop. A copy that
// stops at the null tests the range on v - 1, where U+0000 wraps to the top.
template <stopping STOP> inline bool all_valid(__m256i v, stops s) {
  constexpr bool NUL = STOP == stopping::null;
  const __m256i limit =
      _mm256_set1_epi32(as_i32(chars::MAX_VALUE - (NUL ? 1 : 0)));
  const __m256i ranged = NUL ? _mm256_sub_epi32(v, _mm256_set1_epi32(1)) : v;
  __m256i bad = _mm256_xor_si256(
      _mm256_cmpeq_epi32(_mm256_max_epu32(ranged, limit), limit),
      _mm256_set1_epi32(-1));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(
               _mm256_and_si256(v, _mm256_set1_epi32(as_i32(0xFFFFF800u))),
               _mm256_set1_epi32(0xD800)));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(
               _mm256_and_si256(v, _mm256_set1_epi32(as_i32(0xFFFFFFFEu))),
               _mm256_set1_epi32(0xFFFE)));
  if constexpr (STOP == stopping::letters) {
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi32(v, _mm256_set1_epi32(as_i32(s.first))));
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi32(v, _mm256_set1_epi32(as_i32(s.second))));
  }
  return _mm256_testz_si256(bad, bad) != 0;
}

// The first `n` bytes of `v`, 8 to 16 and even, stored exactly.
inline void store_exact(unsigned char *p, __m128i v, size_t n) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  __m128i rest = _mm_srli_si128(v, 8);
  p += 8;
  n -= 8;
  if ((n & 8) != 0) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), rest);
    return;
  }
  if ((n & 4) != 0) {
    const uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(rest));
    __builtin_memcpy(p, &w, 4);
    rest = _mm_srli_si128(rest, 4);
    p += 4;
  }
  if ((n & 2) != 0) {
    const uint16_t w = static_cast<uint16_t>(_mm_cvtsi128_si32(rest));
    __builtin_memcpy(p, &w, 2);
  }
}

// Blocks of 8 characters of any plain kind. Each character is first turned
// into 4 candidate bytes: a BMP character c as its value with the bytes of
// each half swapped, so that it starts with c's two output bytes; a
// supplementary one as its low surrogate << 16 | its high surrogate, which
// the same swap turns into the four output bytes. A byte shuffle from a
// table then packs each half of the block (4 characters, 8 to 16 bytes).
// Each half goes out with a 16-byte store whose bytes past its own output
// the next store overwrites; the block's second half is stored whole only
// when the next block is known to be converted too, and exactly otherwise.
// Returns whether the run of blocks ended for lack of supplementary
// characters, when the BMP loop is faster again.
template <bool LE, stopping STOP>
__attribute__((always_inline)) inline bool mixed(cursor &r, stops s) {
  if (r.inleft < 32 || r.outleft < 32) {
    return false;
  }
  const __m256i swap16 =
      _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1,
                       0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  __m256i v =
      values<LE>(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in)));
  bool valid = all_valid<STOP>(v, s);
  unsigned bmp_blocks = 0;
  bool to_bmp = false;
  while (valid) {
    const __m256i supp =
        _mm256_cmpgt_epi32(v, _mm256_set1_epi32(as_i32(chars::BMP_MAX)));
    const unsigned m =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(supp)));
    // Both units of each supplementary character (chars::PAIR_BIAS).
    const __m256i pair = _mm256_add_epi32(
        _mm256_or_si256(
            _mm256_slli_epi32(
                _mm256_and_si256(v, _mm256_set1_epi32(as_i32(chars::LOW_BITS))),
                16),
            _mm256_srli_epi32(v, 10)),
        _mm256_set1_epi32(as_i32(chars::PAIR_BIAS)));
    const __m256i candidates =
        _mm256_shuffle_epi8(_mm256_blendv_epi8(v, pair, supp), swap16);
    const __m256i picks = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(
            reinterpret_cast<const __m128i *>(PACK_PICKS.bytes[m & 15u]))),
        _mm_load_si128(
            reinterpret_cast<const __m128i *>(PACK_PICKS.bytes[m >> 4])),
        1);
    const __m256i packed = _mm256_shuffle_epi8(candidates, picks);
    const size_t first = PACK_PICKS.size[m & 15u];
    const size_t second = PACK_PICKS.size[m >> 4];
    bmp_blocks = m != 0 ? 0 : bmp_blocks + 1;
    to_bmp = bmp_blocks == BMP_AGAIN;
    valid = !to_bmp && r.inleft >= 64 && r.outleft >= first + second + 32;
    if (valid) {
      v = values<LE>(
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in + 32)));
      valid = all_valid<STOP>(v, s);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(r.out),
                     _mm256_castsi256_si128(packed));
    if (valid) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(r.out + first),
                       _mm256_extracti128_si256(packed, 1));
    } else {
      store_exact(r.out + first, _mm256_extracti128_si256(packed, 1), second);
    }
    r.advance(32, first + second);
  }
  return to_bmp;
}

struct kernel {
  template <bool LE, stopping STOP>
  __attribute__((always_inline)) static reached run(cursor r, stops s) {
    // Bytes of the units of each 128-bit lane of a into its first 8 bytes and
    // of b into its last 8; a 64-bit permute then puts them in order.
    const __m256i pick_a =
        LE ? _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1,
                              -1, -1, 1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1,
                              -1, -1, -1, -1)
           : _mm256_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1, -1,
                              -1, -1, -1, 2, 3, 6, 7, 10, 11, 14, 15, -1, -1,
                              -1, -1, -1, -1, -1, -1);
    const __m256i pick_b = _mm256_alignr_epi8(pick_a, pick_a, 8);
    for (;;) {
      while (r.inleft >= 64 && r.outleft >= 32) {
        const __m256i a =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in + 32));
        __m256i bad = _mm256_or_si256(bad_lanes<LE, STOP>(a, s),
                                      bad_lanes<LE, STOP>(b, s));
        const __m256i units = _mm256_or_si256(_mm256_shuffle_epi8(a, pick_a),
                                              _mm256_shuffle_epi8(b, pick_b));
        if constexpr (STOP == stopping::null) {
          // A zero unit of a BMP character is the null: one test for the
          // block's sixteen characters.
          bad = _mm256_or_si256(
              bad, _mm256_cmpeq_epi16(units, _mm256_setzero_si256()));
        }
        if (!_mm256_testz_si256(bad, bad)) {
          break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(r.out),
                            _mm256_permute4x64_epi64(units, 0xD8));
        r.advance(64, 32);
      }
      if (mixed<LE, STOP>(r, s)) {
        continue;
      }
      if (chars::run_plain<LE, STOP>(r, s, 16) != 16 ||
          r.inleft < chars::CHAR_BYTES) {
        return {r.in, r.out};
      }
    }
  }
};

} // namespace icv::block::avx2

template struct icv::block::entries<icv::block::avx2::kernel>;

ICV_TARGET_END

#endif
