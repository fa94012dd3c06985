// SSE2 kernel, the x86-64 baseline (no target region needed): blocks of 8 BMP
// characters (32 input bytes). A block holding anything else goes through the
// scalar run, 8 characters or more at a time, and the blocks start again
// after it.

#include "block.h"
#include "stream.h"

#if defined(ICV_BLOCK_X86)

#include "x86.h"

#include "entries.h"

namespace icv::block::sse2 {

using chars::cursor;
using chars::stops;
using x86::as_i32;

// The units of a block of eight characters, one 16-bit lane each: the low
// half of each loaded lane, sign-extended so that the signed pack keeps it
// exactly. For a big-endian text that half holds the unit's bytes in the
// output's order, so that the lane is the unit with its bytes swapped; for a
// little-endian one it is the unit itself, whose bytes the store swaps.
template <bool LE> inline __m128i block_units(__m128i a, __m128i b) {
  if constexpr (LE) {
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  } else {
    return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
  }
}

template <bool LE> inline void store_units(unsigned char *out, __m128i u) {
  if constexpr (LE) {
    u = _mm_or_si128(_mm_slli_epi16(u, 8), _mm_srli_epi16(u, 8));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), u);
}

// A value as the units' lanes hold it.
template <bool LE> constexpr int16_t lane_unit(uint32_t c) {
  return LE ? static_cast<int16_t>(c) : x86::swapped_unit(c);
}

// The constants of the tests, built once per run: the upper halves of the
// loaded lanes must be zero (x86::raw_masks), and the units must be neither
// surrogates nor U+FFFE/U+FFFF, nor a letter the copy stops at. The surrogate
// test looks at the unit's high byte alone: moved up by 0x20, D8-DF becomes
// F8-FF, the only bytes above F7, so that the bytewise largest of the moved
// units of all blocks tells whether any is a surrogate.
struct bmp_consts {
  __m128i upper;
  __m128i sur_shift;   // adds 0x20 to the high byte, nothing to the low one
  __m128i sur_below;   // the largest moved byte that is no surrogate's
  __m128i nonchar_bit; // the bit in which U+FFFE and U+FFFF differ
  __m128i ones;
  __m128i stop1;
  __m128i stop2;
};

template <bool LE, stopping STOP> inline bmp_consts make_consts(stops s) {
  const __m128i zero = _mm_setzero_si128();
  constexpr bool LETTERS = STOP == stopping::letters;
  return {_mm_set1_epi32(as_i32(x86::raw_masks<LE>::upper)),
          _mm_set1_epi16(lane_unit<LE>(0x2000u)),
          _mm_set1_epi16(lane_unit<LE>(0xF7FFu)),
          _mm_set1_epi16(lane_unit<LE>(0x0001u)),
          _mm_cmpeq_epi32(zero, zero),
          LETTERS ? _mm_set1_epi16(lane_unit<LE>(s.first)) : zero,
          LETTERS ? _mm_set1_epi16(lane_unit<LE>(s.second)) : zero};
}

// Lanes of a block's units that are not plain, for lanes whose upper halves
// are zero (the others fail the test of the upper halves), besides the
// surrogates (the moved units' test).
template <stopping STOP>
inline __m128i bad_units(__m128i u, const bmp_consts &k) {
  __m128i bad = _mm_cmpeq_epi16(_mm_or_si128(u, k.nonchar_bit), k.ones);
  if constexpr (STOP == stopping::letters) {
    bad = _mm_or_si128(bad, _mm_cmpeq_epi16(u, k.stop1));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi16(u, k.stop2));
  } else if constexpr (STOP == stopping::null) {
    bad = _mm_or_si128(bad, _mm_cmpeq_epi16(u, _mm_setzero_si128()));
  }
  return bad;
}

inline bool any_bit(__m128i v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
}

// Converts N blocks at `in` if all are plain BMP characters, with one test
// for all of them.
template <size_t N, bool LE, stopping STOP>
__attribute__((always_inline)) inline bool
convert_blocks(const unsigned char *in, unsigned char *out,
               const bmp_consts &k) {
  __m128i u[N];
  __m128i either = _mm_setzero_si128();
  __m128i bad = _mm_setzero_si128();
  __m128i top;
  for (size_t i = 0; i < N; ++i) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 32 * i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 32 * i + 16));
    u[i] = block_units<LE>(a, b);
    either = _mm_or_si128(either, _mm_or_si128(a, b));
    bad = _mm_or_si128(bad, bad_units<STOP>(u[i], k));
    // The first block's moved units start the maximum, which g++ would
    // otherwise take with zero.
    const __m128i moved = _mm_add_epi8(u[i], k.sur_shift);
    top = i == 0 ? moved : _mm_max_epu8(top, moved);
  }
  bad = _mm_or_si128(bad, _mm_subs_epu8(top, k.sur_below));
  if (any_bit(_mm_or_si128(bad, _mm_and_si128(either, k.upper)))) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    store_units<LE>(out + 16 * i, u[i]);
  }
  return true;
}

struct kernel {
  template <bool LE, stopping STOP>
  __attribute__((always_inline)) static reached run(cursor r, stops s) {
    // Characters the scalar run takes where a block is not all plain BMP
    // characters: 8, doubled for each such block in a row up to 64, so that
    // text outside the BMP does not fail a block test every 8 characters.
    size_t stretch = 8;
    for (;;) {
      const unsigned char *const blocks_from = r.in;
      if (r.inleft >= 32 && r.outleft >= 16) {
        const bmp_consts k = make_consts<LE, STOP>(s);
        // Two blocks to a test, and four once two have passed, while four
        // are left: text that fails at once fails no more than two tests.
        while (r.inleft >= 64 && r.outleft >= 32 &&
               convert_blocks<2, LE, STOP>(r.in, r.out, k)) {
          r.advance(64, 32);
          while (r.inleft >= 128 && r.outleft >= 64 &&
                 convert_blocks<4, LE, STOP>(r.in, r.out, k)) {
            r.advance(128, 64);
          }
        }
        while (r.inleft >= 32 && r.outleft >= 16 &&
               convert_blocks<1, LE, STOP>(r.in, r.out, k)) {
          r.advance(32, 16);
        }
      }
      if (r.in != blocks_from) {
        stretch = 8;
      }
      if (chars::run_plain<LE, STOP, false>(r, s, stretch) != stretch ||
          r.inleft < chars::CHAR_BYTES) {
        return {r.in, r.out};
      }
      stretch = stretch < 64 ? 2 * stretch : 64;
    }
  }
};

} // namespace icv::block::sse2

template struct icv::block::entries<icv::block::sse2::kernel>;

#endif
