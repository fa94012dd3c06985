// SSE2 kernel, the x86-64 baseline (no target region needed): blocks of 8 BMP
// characters (32 input bytes). A block holding anything else goes through the
// scalar run 8 characters at a time, and the blocks start again after it.

#include "block.h"

#if defined(ICV_BLOCK_X86)

#include "x86.h"

#include "entries.h"

namespace icv::block::sse2 {

using chars::cursor;
using chars::stops;
using x86::as_i32;

// Sets in `acc` the bits of each lane of raw lanes r that is not a plain BMP
// character.
template <bool LE, stopping STOP>
inline void add_bad(__m128i r, __m128i &acc, stops s) {
  using m = x86::raw_masks<LE>;
  __m128i bad = _mm_and_si128(r, _mm_set1_epi32(as_i32(m::upper)));
  bad = _mm_or_si128(
      bad, _mm_cmpeq_epi32(
               _mm_and_si128(r, _mm_set1_epi32(as_i32(m::surrogate_mask))),
               _mm_set1_epi32(as_i32(m::surrogate_bits))));
  bad = _mm_or_si128(
      bad, _mm_cmpeq_epi32(_mm_and_si128(r, _mm_set1_epi32(as_i32(m::nonchar))),
                           _mm_set1_epi32(as_i32(m::nonchar))));
  if constexpr (STOP == stopping::letters) {
    bad = _mm_or_si128(
        bad, _mm_cmpeq_epi32(r, _mm_set1_epi32(as_i32(m::bmp(s.first)))));
    bad = _mm_or_si128(
        bad, _mm_cmpeq_epi32(r, _mm_set1_epi32(as_i32(m::bmp(s.second)))));
  }
  acc = _mm_or_si128(acc, bad);
}

// The UTF-16BE units of four BMP characters, in the low 16 bits of each
// 32-bit lane as signed values so that a signed pack keeps them exactly.
template <bool LE> inline __m128i units(__m128i r) {
  if constexpr (LE) {
    const __m128i swapped =
        _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
    return _mm_srai_epi32(_mm_slli_epi32(swapped, 16), 16);
  } else {
    return _mm_srai_epi32(r, 16);
  }
}

struct kernel {
  template <bool LE, stopping STOP>
  __attribute__((always_inline)) static reached run(cursor r, stops s) {
    for (;;) {
      while (r.inleft >= 32 && r.outleft >= 16) {
        const __m128i a =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.in));
        const __m128i b =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.in + 16));
        __m128i bad = _mm_setzero_si128();
        add_bad<LE, STOP>(a, bad, s);
        add_bad<LE, STOP>(b, bad, s);
        const __m128i u = _mm_packs_epi32(units<LE>(a), units<LE>(b));
        if constexpr (STOP == stopping::null) {
          // A zero unit of a BMP character is the null: one test for the
          // block's eight characters.
          bad = _mm_or_si128(bad, _mm_cmpeq_epi16(u, _mm_setzero_si128()));
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) !=
            0xFFFF) {
          break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(r.out), u);
        r.advance(32, 16);
      }
      if (chars::run_plain<LE, STOP, false>(r, s, 8) != 8 ||
          r.inleft < chars::CHAR_BYTES) {
        return {r.in, r.out};
      }
    }
  }
};

} // namespace icv::block::sse2

template struct icv::block::entries<icv::block::sse2::kernel>;

#endif
