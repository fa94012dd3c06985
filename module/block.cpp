// Block fast path of the stream conversion: converts runs of plain characters
// (valid, not a restore letter, room available) many at a time and stops in
// front of anything else, which the scalar step of the stream loop handles.
//
// On x86-64 the kernel is chosen once, when the module is loaded, by an ifunc
// resolver: AVX-512 (BW, VL, VBMI, VBMI2), AVX2, or the SSE2 baseline. Other
// processors have no kernel yet: the scalar step's run, which takes BMP
// characters in pairs, converts faster than a character-at-a-time loop here
// would (4.2 against 2.8 GB/s on BMP text, measured on x86-64), so the block
// path leaves everything to it.

#include "block.h"

#include <icv/icv.h>

#if defined(__x86_64__) && !defined(ICV_VECTOR_PORTABLE)
#define ICV_BLOCK_X86 1
#include <immintrin.h>

#include "cpu_features.h"
#endif

namespace icv::block {
namespace {

constexpr uint32_t RESTORE_FLAGS =
    ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX;

// The caller's positions and counts, worked on as locals and stored back once.
struct run {
  const unsigned char *in;
  size_t inleft;
  unsigned char *out;
  size_t outleft;

  void advance(size_t consumed, size_t written) {
    in += consumed;
    inleft -= consumed;
    out += written;
    outleft -= written;
  }
};

// Characters the fast path must leave to the scalar step besides illegal
// values: 'I' and 'N' under their restore flags. A disabled stop is U+FFFF,
// which is illegal anyway and never passes the validity test.
struct stops {
  uint32_t first;
  uint32_t second;
};

constexpr uint32_t NO_STOP = 0xFFFFu;

stops stops_for(uint32_t flags) {
  return {(flags & ICV_FLAG_ILLEGAL_RESTORE_HEX) != 0 ? uint32_t{'I'} : NO_STOP,
          (flags & ICV_FLAG_NONIDENTICAL_RESTORE_HEX) != 0 ? uint32_t{'N'}
                                                           : NO_STOP};
}

template <bool LE> inline uint32_t load32(const unsigned char *p) {
  if constexpr (LE) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 |
           uint32_t{p[0]};
  } else {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
           uint32_t{p[3]};
  }
}

// Converts the one character at r.in when it is plain and its units fit.
// Returns false, touching nothing, otherwise. Used for short tails and for
// blocks that the vector test turned down.
// Whether a character value is one the fast path converts.
inline bool plain(uint32_t v, stops s) {
  return !(v - 0xFFFEu < 2u || v > 0x10FFFFu || v - 0xD800u < 0x800u ||
           v == s.first || v == s.second);
}

template <bool LE> inline bool one(run &r, stops s) {
  if (r.inleft < 4) {
    return false;
  }
  const uint32_t v = load32<LE>(r.in);
  if (!plain(v, s)) {
    return false;
  }
  if (v <= 0xFFFFu) {
    if (r.outleft < 2) {
      return false;
    }
    r.out[0] = static_cast<unsigned char>(v >> 8);
    r.out[1] = static_cast<unsigned char>(v);
    r.advance(4, 2);
    return true;
  }
  if (r.outleft < 4) {
    return false;
  }
  const uint32_t hi = 0xD7C0u + (v >> 10); // 0xD800 + ((v - 0x10000) >> 10)
  const uint32_t lo = 0xDC00u | (v & 0x3FFu);
  r.out[0] = static_cast<unsigned char>(hi >> 8);
  r.out[1] = static_cast<unsigned char>(hi);
  r.out[2] = static_cast<unsigned char>(lo >> 8);
  r.out[3] = static_cast<unsigned char>(lo);
  r.advance(4, 4);
  return true;
}

// Converts up to `count` characters one at a time; false if it stopped early.
template <bool LE> inline bool some(run &r, stops s, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!one<LE>(r, s)) {
      return false;
    }
  }
  return true;
}

#if defined(ICV_BLOCK_X86)

// Masks on a character as loaded little-endian from its four input bytes. A
// character is a plain BMP character when the bytes of its upper half are
// zero and its lower half is neither a surrogate nor U+FFFE/U+FFFF. The
// patterns are the same tests for either byte order of the input.
template <bool LE> struct raw_masks {
  static constexpr uint32_t upper = LE ? 0xFFFF0000u : 0x0000FFFFu;
  static constexpr uint32_t surrogate_mask = LE ? 0x0000F800u : 0x00F80000u;
  static constexpr uint32_t surrogate_bits = LE ? 0x0000D800u : 0x00D80000u;
  static constexpr uint32_t nonchar_mask = LE ? 0x0000FFFEu : 0xFEFF0000u;
  static constexpr uint32_t nonchar_bits = LE ? 0x0000FFFEu : 0xFEFF0000u;
  // A BMP value c as loaded raw.
  static constexpr uint32_t bmp(uint32_t c) {
    return LE ? c : (c >> 8 & 0xFFu) << 16 | (c & 0xFFu) << 24;
  }
};

inline int32_t as_i32(uint32_t v) { return static_cast<int32_t>(v); }

// A unit as the 16-bit value of its two output bytes loaded little-endian.
inline int16_t as_output_i16(uint32_t unit) {
  return static_cast<int16_t>((unit & 0xFFu) << 8 | (unit >> 8 & 0xFFu));
}

// Byte indices that pick the units of 32 characters out of two vectors.
template <bool LE> struct unit_picks {
  alignas(64) unsigned char bytes[64];
  constexpr unit_picks() : bytes{} {
    for (unsigned i = 0; i < 32; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(4 * i + (LE ? 1 : 2));
      bytes[2 * i + 1] = static_cast<unsigned char>(4 * i + (LE ? 0 : 3));
    }
  }
};
template <bool LE> constexpr unit_picks<LE> UNIT_PICKS{};

// ---- SSE2: 8 characters (32 input bytes) per block.

template <bool LE, bool RESTORE>
inline void sse2_plain(__m128i r, __m128i &acc, stops s) {
  using m = raw_masks<LE>;
  __m128i bad = _mm_and_si128(r, _mm_set1_epi32(as_i32(m::upper)));
  bad = _mm_or_si128(
      bad, _mm_cmpeq_epi32(
               _mm_and_si128(r, _mm_set1_epi32(as_i32(m::surrogate_mask))),
               _mm_set1_epi32(as_i32(m::surrogate_bits))));
  bad = _mm_or_si128(
      bad,
      _mm_cmpeq_epi32(_mm_and_si128(r, _mm_set1_epi32(as_i32(m::nonchar_mask))),
                      _mm_set1_epi32(as_i32(m::nonchar_bits))));
  if constexpr (RESTORE) {
    bad = _mm_or_si128(
        bad, _mm_cmpeq_epi32(r, _mm_set1_epi32(as_i32(m::bmp(s.first)))));
    bad = _mm_or_si128(
        bad, _mm_cmpeq_epi32(r, _mm_set1_epi32(as_i32(m::bmp(s.second)))));
  }
  acc = _mm_or_si128(acc, bad);
}

// The UTF-16BE units of four BMP characters, in the low 16 bits of each
// 32-bit lane as signed values so that a signed pack keeps them exactly.
template <bool LE> inline __m128i sse2_units(__m128i r) {
  if constexpr (LE) {
    const __m128i swapped =
        _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
    return _mm_srai_epi32(_mm_slli_epi32(swapped, 16), 16);
  } else {
    return _mm_srai_epi32(r, 16);
  }
}

template <bool LE, bool RESTORE>
__attribute__((always_inline)) inline reached sse2_kernel(run r, stops s) {
  for (;;) {
    while (r.inleft >= 32 && r.outleft >= 16) {
      const __m128i a =
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.in));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(r.in + 16));
      __m128i bad = _mm_setzero_si128();
      sse2_plain<LE, RESTORE>(a, bad, s);
      sse2_plain<LE, RESTORE>(b, bad, s);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) !=
          0xFFFF) {
        break;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(r.out),
                       _mm_packs_epi32(sse2_units<LE>(a), sse2_units<LE>(b)));
      r.advance(32, 16);
    }
    if (!some<LE>(r, s, 8) || r.inleft < 4) {
      return {r.in, r.out};
    }
  }
}

// ---- AVX2: 16 characters (64 input bytes) per block.

template <bool LE, bool RESTORE>
__attribute__((target("avx2,bmi,bmi2"))) inline __m256i avx2_bad(__m256i r,
                                                                 stops s) {
  using m = raw_masks<LE>;
  __m256i bad = _mm256_and_si256(r, _mm256_set1_epi32(as_i32(m::upper)));
  bad = _mm256_or_si256(
      bad,
      _mm256_cmpeq_epi32(
          _mm256_and_si256(r, _mm256_set1_epi32(as_i32(m::surrogate_mask))),
          _mm256_set1_epi32(as_i32(m::surrogate_bits))));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(
               _mm256_and_si256(r, _mm256_set1_epi32(as_i32(m::nonchar_mask))),
               _mm256_set1_epi32(as_i32(m::nonchar_bits))));
  if constexpr (RESTORE) {
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi32(r, _mm256_set1_epi32(as_i32(m::bmp(s.first)))));
    bad = _mm256_or_si256(
        bad,
        _mm256_cmpeq_epi32(r, _mm256_set1_epi32(as_i32(m::bmp(s.second)))));
  }
  return bad;
}

// Byte picks that pack the candidate bytes of four characters (see
// avx2_mixed): the first two of a BMP character's four, all four of a
// supplementary one's, indexed by which of the four are supplementary.
struct pack_picks {
  alignas(16) unsigned char bytes[16][16];
  unsigned char size[16]; // output bytes of the four characters
  constexpr pack_picks() : bytes{}, size{} {
    for (unsigned m = 0; m < 16; ++m) {
      unsigned at = 0;
      for (unsigned i = 0; i < 4; ++i) {
        const unsigned keep = (m >> i & 1u) != 0 ? 4 : 2;
        for (unsigned j = 0; j < keep; ++j) {
          bytes[m][at++] = static_cast<unsigned char>(4 * i + j);
        }
      }
      size[m] = static_cast<unsigned char>(at);
      while (at < 16) {
        bytes[m][at++] = 0x80;
      }
    }
  }
};
constexpr pack_picks PACK_PICKS{};

// Blocks of 8 characters after which the AVX2 mixed step, having met no
// supplementary character in them, hands back to the BMP loop.
constexpr unsigned AVX2_BMP_AGAIN = 8;

// The character values of 8 characters as loaded.
template <bool LE>
__attribute__((target("avx2,bmi,bmi2"))) inline __m256i
avx2_values(__m256i raw) {
  if constexpr (LE) {
    return raw;
  } else {
    return _mm256_shuffle_epi8(raw, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11,
                                                     10, 9, 8, 15, 14, 13, 12,
                                                     3, 2, 1, 0, 7, 6, 5, 4, 11,
                                                     10, 9, 8, 15, 14, 13, 12));
  }
}

// Whether all 8 character values are valid and none is a stop.
template <bool RESTORE>
__attribute__((target("avx2,bmi,bmi2"))) inline bool avx2_valid(__m256i v,
                                                                stops s) {
  const __m256i limit = _mm256_set1_epi32(0x10FFFF);
  __m256i bad =
      _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(v, limit), limit),
                       _mm256_set1_epi32(-1));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(
               _mm256_and_si256(v, _mm256_set1_epi32(as_i32(0xFFFFF800u))),
               _mm256_set1_epi32(0xD800)));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(
               _mm256_and_si256(v, _mm256_set1_epi32(as_i32(0xFFFFFFFEu))),
               _mm256_set1_epi32(0xFFFE)));
  if constexpr (RESTORE) {
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi32(v, _mm256_set1_epi32(as_i32(s.first))));
    bad = _mm256_or_si256(
        bad, _mm256_cmpeq_epi32(v, _mm256_set1_epi32(as_i32(s.second))));
  }
  return _mm256_testz_si256(bad, bad) != 0;
}

// The first `n` bytes of `v`, 8 to 16 and even, stored exactly.
__attribute__((target("avx2,bmi,bmi2"))) inline void
store_exact(unsigned char *p, __m128i v, size_t n) {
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
template <bool LE, bool RESTORE>
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline bool
avx2_mixed(run &r, stops s) {
  if (r.inleft < 32 || r.outleft < 32) {
    return false;
  }
  const __m256i swap16 =
      _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1,
                       0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  __m256i v = avx2_values<LE>(
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in)));
  bool valid = avx2_valid<RESTORE>(v, s);
  unsigned bmp_blocks = 0;
  bool to_bmp = false;
  while (valid) {
    const __m256i supp = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(0xFFFF));
    const unsigned m =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(supp)));
    // (v & 0x3FF) << 16 | (v >> 10), plus 0xDC00 << 16 | 0xD7C0; the two
    // halves cannot carry into each other.
    const __m256i pair = _mm256_add_epi32(
        _mm256_or_si256(_mm256_slli_epi32(
                            _mm256_and_si256(v, _mm256_set1_epi32(0x3FF)), 16),
                        _mm256_srli_epi32(v, 10)),
        _mm256_set1_epi32(as_i32(0xDC00D7C0u)));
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
    to_bmp = bmp_blocks == AVX2_BMP_AGAIN;
    valid = !to_bmp && r.inleft >= 64 && r.outleft >= first + second + 32;
    if (valid) {
      v = avx2_values<LE>(
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in + 32)));
      valid = avx2_valid<RESTORE>(v, s);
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

template <bool LE, bool RESTORE>
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline reached
avx2_kernel(run r, stops s) {
  // Bytes of the units of each 128-bit lane of a into its first 8 bytes and
  // of b into its last 8; a 64-bit permute then puts them in order.
  const __m256i pick_a =
      LE ? _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1,
                            -1, -1, 1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1,
                            -1, -1, -1, -1)
         : _mm256_setr_epi8(2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1, -1, -1,
                            -1, -1, 2, 3, 6, 7, 10, 11, 14, 15, -1, -1, -1, -1,
                            -1, -1, -1, -1);
  const __m256i pick_b = _mm256_alignr_epi8(pick_a, pick_a, 8);
  for (;;) {
    while (r.inleft >= 64 && r.outleft >= 32) {
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.in + 32));
      const __m256i bad = _mm256_or_si256(avx2_bad<LE, RESTORE>(a, s),
                                          avx2_bad<LE, RESTORE>(b, s));
      if (!_mm256_testz_si256(bad, bad)) {
        break;
      }
      const __m256i units = _mm256_or_si256(_mm256_shuffle_epi8(a, pick_a),
                                            _mm256_shuffle_epi8(b, pick_b));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(r.out),
                          _mm256_permute4x64_epi64(units, 0xD8));
      r.advance(64, 32);
    }
    if (avx2_mixed<LE, RESTORE>(r, s)) {
      continue;
    }
    if (!some<LE>(r, s, 16) || r.inleft < 4) {
      return {r.in, r.out};
    }
  }
}

// ---- AVX-512: 32 BMP characters per block, or 16 characters of any kind.

#define ICV_AVX512                                                             \
  "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"

// Shifts of 32-bit lanes. The zero-masked forms with every lane selected are
// the plain shifts; the unmasked intrinsics trip a false uninitialized-value
// warning in g++ 12.
template <unsigned N>
__attribute__((target(ICV_AVX512))) inline __m512i shl32(__m512i v) {
  return _mm512_maskz_slli_epi32(static_cast<__mmask16>(0xFFFF), v, N);
}
template <unsigned N>
__attribute__((target(ICV_AVX512))) inline __m512i shr32(__m512i v) {
  return _mm512_maskz_srli_epi32(static_cast<__mmask16>(0xFFFF), v, N);
}

// Keeps a loop constant in a register: without it g++ rebuilds broadcast
// constants inside the loops on every pass.
template <typename T>
__attribute__((target(ICV_AVX512), always_inline)) inline T pinned(T v) {
  __asm__("" : "+v"(v));
  return v;
}

// The constants of the general 16-character step, built once per call.
struct wide_consts {
  __m512i bswap32;   // byte indices that reverse each 32-bit lane
  __m512i swap16;    // byte indices that swap the bytes of each 16-bit half
  __m512i limit;     // 0x110000
  __m512i sur_base;  // 0xD800
  __m512i sur_count; // 0x800
  __m512i nonchar;   // 0xFFFE
  __m512i two;
  __m512i supp_base; // 0x10000
  __m512i low_bits;  // 0x03FF0000
  __m512i pair_bias; // 0xDC00D7C0
  __m512i stop1;
  __m512i stop2;
};

__attribute__((target(ICV_AVX512))) inline wide_consts
make_wide_consts(stops s) {
  return {
      pinned(_mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203)),
      pinned(_mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001)),
      pinned(_mm512_set1_epi32(0x110000)),
      pinned(_mm512_set1_epi32(0xD800)),
      pinned(_mm512_set1_epi32(0x800)),
      pinned(_mm512_set1_epi32(0xFFFE)),
      pinned(_mm512_set1_epi32(2)),
      pinned(_mm512_set1_epi32(0x10000)),
      pinned(_mm512_set1_epi32(0x03FF0000)),
      pinned(_mm512_set1_epi32(as_i32(0xDC00D7C0u))),
      pinned(_mm512_set1_epi32(as_i32(s.first))),
      pinned(_mm512_set1_epi32(as_i32(s.second)))};
}

template <bool LE>
__attribute__((target(ICV_AVX512))) inline __m512i
avx512_values(__m512i raw, const wide_consts &c) {
  if constexpr (LE) {
    return raw;
  } else {
    return _mm512_shuffle_epi8(raw, c.bswap32);
  }
}

// Lanes of v (character values) that are valid and not a stop.
template <bool RESTORE>
__attribute__((target(ICV_AVX512))) inline __mmask16
avx512_valid(__m512i v, __mmask16 lanes, const wide_consts &c) {
  // Three independent tests, so that their latencies overlap.
  const __mmask16 range = _mm512_mask_cmplt_epu32_mask(lanes, v, c.limit);
  const __mmask16 not_surrogate =
      _mm512_cmpge_epu32_mask(_mm512_sub_epi32(v, c.sur_base), c.sur_count);
  const __mmask16 not_nonchar =
      _mm512_cmpge_epu32_mask(_mm512_sub_epi32(v, c.nonchar), c.two);
  __mmask16 ok = _kand_mask16(_kand_mask16(range, not_surrogate), not_nonchar);
  if constexpr (RESTORE) {
    ok = _kand_mask16(ok, _kand_mask16(_mm512_cmpneq_epu32_mask(v, c.stop1),
                                       _mm512_cmpneq_epu32_mask(v, c.stop2)));
  }
  return ok;
}

// The output bytes of 16 valid characters, packed, with the lanes in `take`
// (a prefix) converted. Each lane first holds 4 candidate bytes: a BMP
// character c as its value with the bytes of each half swapped, so that it
// starts with c's two output bytes; a supplementary one as its low surrogate
// << 16 | its high surrogate, which the same swap turns into the four output
// bytes. A BMP lane keeps 2 of them, a supplementary lane 4.
__attribute__((target(ICV_AVX512))) inline __m512i
avx512_pack(__m512i v, __mmask16 take, __mmask16 supp, const wide_consts &c) {
  // (v & 0x3FF) << 16 | (v >> 10), plus 0xDC00 << 16 | 0xD7C0; the two
  // halves cannot carry into each other.
  const __m512i pair = _mm512_add_epi32(
      _mm512_ternarylogic_epi32(shl32<16>(v), c.low_bits, shr32<10>(v), 0xEA),
      c.pair_bias);
  const __m512i units =
      _mm512_shuffle_epi8(_mm512_mask_mov_epi32(v, supp, pair), c.swap16);
  // Two bytes per taken lane, two more per supplementary lane.
  const uint64_t keep = _pdep_u64(take, 0x1111111111111111u) * 3u |
                        _pdep_u64(supp, 0x1111111111111111u) * 12u;
  return _mm512_maskz_compress_epi8(_cvtu64_mask64(keep), units);
}

// Up to 16 characters (n of them, 1 to 16) of any plain kind: converts the
// plain characters in front of the first one it must leave, as many as fit
// the room. Returns the characters converted.
template <bool LE, bool RESTORE>
__attribute__((target(ICV_AVX512))) inline unsigned
avx512_any(run &r, unsigned n, const wide_consts &c) {
  const __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, n));
  const __m512i v = avx512_values<LE>(_mm512_maskz_loadu_epi32(lanes, r.in), c);
  const __mmask16 ok = avx512_valid<RESTORE>(v, lanes, c);
  unsigned k = _tzcnt_u32(~static_cast<uint32_t>(ok));
  __mmask16 take = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, k));
  __mmask16 supp = _mm512_mask_cmpge_epu32_mask(take, v, c.supp_base);
  size_t bytes = 2 * size_t{k} + 2 * static_cast<size_t>(_mm_popcnt_u32(supp));
  if (bytes > r.outleft) {
    // Room runs out inside the block: keep the characters that fit whole.
    bytes = 0;
    unsigned j = 0;
    for (; j < k; ++j) {
      const size_t size = (uint32_t{supp} >> j & 1u) != 0 ? 4 : 2;
      if (bytes + size > r.outleft) {
        break;
      }
      bytes += size;
    }
    k = j;
    take = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, k));
    supp = static_cast<__mmask16>(supp & take);
  }
  _mm512_mask_storeu_epi8(r.out,
                          _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(bytes)),
                          avx512_pack(v, take, supp, c));
  r.advance(4 * size_t{k}, bytes);
  return k;
}

// The constants of the whole-BMP-block loop.
struct bmp_consts {
  __m512i pick;  // byte indices of the units of 32 characters in two vectors
  __m512i upper; // the bytes of a character's upper half, as loaded
  // Tests on the picked units, each as a 16-bit value of its two output
  // bytes loaded little-endian (first byte low): a surrogate's first byte is
  // D8-DF; U+FFFE and U+FFFF are FF FE and FF FF.
  __m512i sur_mask;
  __m512i sur_bits;
  __m512i nonchar;
  __m512i stop1;
  __m512i stop2;
};

// Whole blocks of 32 BMP characters: a byte permute picks their units. With
// STREAM the output goes out with non-temporal stores (r.out is then 64-byte
// aligned), for runs far larger than the caches.
// The units of 32 BMP characters from two vectors of input, and in `bad` a
// bit for each one that is not a plain BMP character.
template <bool RESTORE>
__attribute__((target(ICV_AVX512), always_inline)) inline __m512i
avx512_bmp_units(__m512i a, __m512i b, __mmask64 &bad, __m512i pick,
                 __m512i upper, __m512i sur_mask, __m512i sur_bits,
                 __m512i nonchar, __m512i stop1, __m512i stop2) {
  const __m512i units = _mm512_permutex2var_epi8(a, pick, b);
  bad = _mm512_test_epi32_mask(_mm512_or_si512(a, b), upper);
  bad = _kor_mask64(bad, _mm512_cmpeq_epi16_mask(
                             _mm512_and_si512(units, sur_mask), sur_bits));
  bad = _kor_mask64(
      bad, _mm512_cmpeq_epi16_mask(_mm512_and_si512(units, nonchar), nonchar));
  if constexpr (RESTORE) {
    bad = _kor_mask64(bad, _mm512_cmpeq_epi16_mask(units, stop1));
    bad = _kor_mask64(bad, _mm512_cmpeq_epi16_mask(units, stop2));
  }
  return units;
}

template <bool RESTORE, bool STREAM>
__attribute__((target(ICV_AVX512), always_inline)) inline void
avx512_bmp_blocks(run &r, __m512i pick, __m512i upper, __m512i sur_mask,
                  __m512i sur_bits, __m512i nonchar, __m512i stop1,
                  __m512i stop2) {
  // Counted in blocks, so that the loop keeps two positions and one count
  // live rather than four values.
  size_t blocks =
      r.inleft / 128 < r.outleft / 64 ? r.inleft / 128 : r.outleft / 64;
  const unsigned char *in = r.in;
  unsigned char *out = r.out;
  for (; blocks != 0; --blocks) {
    __mmask64 bad;
    const __m512i units = avx512_bmp_units<RESTORE>(
        pinned(_mm512_loadu_si512(in)), pinned(_mm512_loadu_si512(in + 64)),
        bad, pick, upper, sur_mask, sur_bits, nonchar, stop1, stop2);
    if (!_kortestz_mask64_u8(bad, bad)) {
      break;
    }
    if constexpr (STREAM) {
      _mm512_stream_si512(reinterpret_cast<__m512i *>(out), units);
    } else {
      _mm512_storeu_si512(out, units);
    }
    in += 128;
    out += 64;
  }
  r.advance(static_cast<size_t>(in - r.in), static_cast<size_t>(out - r.out));
  if constexpr (STREAM) {
    _mm_sfence();
  }
}

template <bool RESTORE, bool STREAM>
__attribute__((target(ICV_AVX512), always_inline)) inline void
avx512_bmp_blocks(run &r, const bmp_consts &k) {
  avx512_bmp_blocks<RESTORE, STREAM>(r, k.pick, k.upper, k.sur_mask, k.sur_bits,
                                     k.nonchar, k.stop1, k.stop2);
}

// Runs at least this long (input bytes) first align the output to 64 bytes,
// so that whole-block stores do not straddle cache lines; far longer ones
// stream their output past the caches.
constexpr size_t ALIGN_RUN = 4096;
constexpr size_t STREAM_RUN = size_t{32} << 20;
// Blocks of 16 BMP characters in a row after which the general step hands
// back to the BMP loop.
constexpr unsigned BMP_AGAIN = 4;

inline bool aligned64(const unsigned char *p) {
  return (reinterpret_cast<uintptr_t>(p) & 63u) == 0;
}

// The fixed BMP-loop constants as whole vectors: one load each at entry.
template <bool LE> struct bmp_table {
  alignas(64) uint32_t upper[16];
  alignas(64) uint16_t sur_mask[32];
  alignas(64) uint16_t sur_bits[32];
  alignas(64) uint16_t nonchar[32];
  constexpr bmp_table() : upper{}, sur_mask{}, sur_bits{}, nonchar{} {
    for (unsigned i = 0; i < 16; ++i) {
      upper[i] = raw_masks<LE>::upper;
    }
    for (unsigned i = 0; i < 32; ++i) {
      sur_mask[i] = 0x00F8;
      sur_bits[i] = 0x00D8;
      nonchar[i] = 0xFEFF; // U+FFFE as its output bytes loaded little-endian
    }
  }
};
template <bool LE> constexpr bmp_table<LE> BMP_TABLE{};

template <bool LE, bool RESTORE>
__attribute__((target(ICV_AVX512), always_inline)) inline bmp_consts
make_bmp_consts(stops s) {
  const bmp_table<LE> &t = BMP_TABLE<LE>;
  return {pinned(_mm512_load_si512(UNIT_PICKS<LE>.bytes)),
          pinned(_mm512_load_si512(t.upper)),
          pinned(_mm512_load_si512(t.sur_mask)),
          pinned(_mm512_load_si512(t.sur_bits)),
          pinned(_mm512_load_si512(t.nonchar)),
          RESTORE ? pinned(_mm512_set1_epi16(as_output_i16(s.first)))
                  : _mm512_setzero_si512(),
          RESTORE ? pinned(_mm512_set1_epi16(as_output_i16(s.second)))
                  : _mm512_setzero_si512()};
}

template <bool LE, bool RESTORE>
__attribute__((target(ICV_AVX512), always_inline)) inline reached
avx512_kernel(run r, stops s) {
  const bmp_consts k = make_bmp_consts<LE, RESTORE>(s);
  // The general step's constants are built when first needed: a call of
  // whole BMP blocks, the common short call, never needs them.
  wide_consts c;
  bool have_c = false;
  if (r.inleft >= ALIGN_RUN && r.outleft >= ALIGN_RUN / 2 &&
      !aligned64(r.out) && (reinterpret_cast<uintptr_t>(r.out) & 1u) == 0) {
    // Up to 31 characters, as many as bring a BMP run's output to a 64-byte
    // boundary.
    c = make_wide_consts(s);
    have_c = true;
    size_t head = (64 - (reinterpret_cast<uintptr_t>(r.out) & 63u)) / 2;
    while (head != 0) {
      const unsigned n = head > 16 ? 16u : static_cast<unsigned>(head);
      if (avx512_any<LE, RESTORE>(r, n, c) != n) {
        return {r.in, r.out};
      }
      head -= n;
    }
  }
  for (;;) {
    if (r.inleft >= STREAM_RUN && aligned64(r.out)) {
      avx512_bmp_blocks<RESTORE, true>(r, k);
    } else {
      avx512_bmp_blocks<RESTORE, false>(r, k);
    }
    // Whole blocks of 16 characters of any kind, until a few in a row hold
    // no supplementary character (then the BMP loop is faster again; one
    // such block alone is common in mixed text, and leaving for it costs
    // more than it saves). The input advances by a whole block each
    // time, so that the next load does not wait for this block's tests. A
    // block's output is stored with a plain 64-byte store (masked stores are
    // slow) only once the next block is known to be converted as well: its
    // output, at least 32 bytes, then overwrites the bytes past this one's.
    // The last block of the run is stored with a mask.
    if (r.inleft < 4) {
      return {r.in, r.out};
    }
    if (!have_c) {
      c = make_wide_consts(s);
      have_c = true;
    }
    bool to_bmp = false;
    if (r.inleft >= 64 && r.outleft >= 64) {
      __m512i v = avx512_values<LE>(_mm512_loadu_si512(r.in), c);
      bool valid = avx512_valid<RESTORE>(v, 0xFFFF, c) == 0xFFFF;
      unsigned bmp_blocks = 0;
      while (valid) {
        const __mmask16 supp = _mm512_cmpge_epu32_mask(v, c.supp_base);
        const size_t written =
            32 + 2 * static_cast<size_t>(_mm_popcnt_u32(supp));
        const __m512i packed = avx512_pack(v, 0xFFFF, supp, c);
        bmp_blocks = supp != 0 ? 0 : bmp_blocks + 1;
        to_bmp = bmp_blocks == BMP_AGAIN;
        valid = !to_bmp && r.inleft >= 128 && r.outleft >= 64 + written;
        if (valid) {
          v = avx512_values<LE>(_mm512_loadu_si512(r.in + 64), c);
          valid = avx512_valid<RESTORE>(v, 0xFFFF, c) == 0xFFFF;
        }
        if (valid) {
          _mm512_storeu_si512(r.out, packed);
        } else {
          _mm512_mask_storeu_epi8(
              r.out, _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(written)),
              packed);
        }
        r.advance(64, written);
      }
    }
    if (!to_bmp) {
      // A character to leave, a short tail, or little room: convert what
      // comes before it and stop.
      if (r.inleft >= 4) {
        const unsigned n =
            r.inleft >= 64 ? 16u : static_cast<unsigned>(r.inleft / 4);
        if (avx512_any<LE, RESTORE>(r, n, c) == n && r.inleft >= 4) {
          continue;
        }
      }
      return {r.in, r.out};
    }
  }
}

// Fewer than 32 characters, n of them, when all are plain BMP characters and
// their units fit: the block test on masked loads (lanes past them read as
// U+0000, which passes) and one masked store. Converts all or nothing, so
// that the positions move by amounts known before the test.
template <bool RESTORE>
__attribute__((target(ICV_AVX512), always_inline)) inline bool
avx512_bmp_few(run &r, size_t n, __m512i pick, __m512i upper, __m512i sur_mask,
               __m512i sur_bits, __m512i nonchar, __m512i stop1,
               __m512i stop2) {
  if (r.inleft < 4 * n || r.outleft < 2 * n) {
    return false;
  }
  const uint32_t lanes = _bzhi_u32(~0u, static_cast<unsigned>(n));
  __mmask64 bad;
  const __m512i units = avx512_bmp_units<RESTORE>(
      _mm512_maskz_loadu_epi32(static_cast<__mmask16>(lanes), r.in),
      _mm512_maskz_loadu_epi32(static_cast<__mmask16>(lanes >> 16), r.in + 64),
      bad, pick, upper, sur_mask, sur_bits, nonchar, stop1, stop2);
  if (!_kortestz_mask64_u8(bad, bad)) {
    return false;
  }
  _mm512_mask_storeu_epi16(r.out, lanes, units);
  r.advance(4 * n, 2 * n);
  return true;
}

// The light run of a stream call: plain BMP characters only, with nothing
// else set up and no call, so that a call of BMP text keeps everything in
// registers. A long run first brings its output to a 64-byte boundary, and
// a far longer one streams its output past the caches.
template <bool LE, bool RESTORE>
__attribute__((target(ICV_AVX512), always_inline)) inline reached
avx512_light(run r, stops s) {
  const bmp_table<LE> &t = BMP_TABLE<LE>;
  const __m512i pick = _mm512_load_si512(UNIT_PICKS<LE>.bytes);
  const __m512i upper = _mm512_load_si512(t.upper);
  const __m512i sur_mask = _mm512_load_si512(t.sur_mask);
  const __m512i sur_bits = _mm512_load_si512(t.sur_bits);
  const __m512i nonchar = _mm512_load_si512(t.nonchar);
  const __m512i stop1 = RESTORE ? _mm512_set1_epi16(as_output_i16(s.first))
                                : _mm512_setzero_si512();
  const __m512i stop2 = RESTORE ? _mm512_set1_epi16(as_output_i16(s.second))
                                : _mm512_setzero_si512();
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(r.out) & 63u;
  if (r.inleft >= ALIGN_RUN && misalign != 0 && (misalign & 1u) == 0 &&
      !avx512_bmp_few<RESTORE>(r, (64 - misalign) / 2, pick, upper, sur_mask,
                               sur_bits, nonchar, stop1, stop2)) {
    return {r.in, r.out};
  }
  if (__builtin_expect(r.inleft >= STREAM_RUN, 0) && aligned64(r.out)) {
    avx512_bmp_blocks<RESTORE, true>(r, pick, upper, sur_mask, sur_bits,
                                     nonchar, stop1, stop2);
  } else {
    avx512_bmp_blocks<RESTORE, false>(r, pick, upper, sur_mask, sur_bits,
                                      nonchar, stop1, stop2);
  }
  if (r.inleft < 128 && r.inleft >= 4) {
    avx512_bmp_few<RESTORE>(r, r.inleft / 4, pick, upper, sur_mask, sur_bits,
                            nonchar, stop1, stop2);
  }
  return {r.in, r.out};
}

#endif // ICV_BLOCK_X86

using convert_fn = reached(uint32_t, uint32_t, const unsigned char *, size_t,
                           unsigned char *, size_t) noexcept;

// Runs `kernel` in the variant for the byte order and restore flags: picked
// once per call, with the four variants inlined, so that the positions stay
// in registers from the arguments to the result.
#define ICV_BLOCK_DISPATCH(kernel, little_endian, flags, r, s)                 \
  do {                                                                         \
    const bool restore_ = ((flags)&RESTORE_FLAGS) != 0;                        \
    if ((little_endian) != 0) {                                                \
      return restore_ ? kernel<true, true>(r, s) : kernel<true, false>(r, s);  \
    }                                                                          \
    return restore_ ? kernel<false, true>(r, s) : kernel<false, false>(r, s);  \
  } while (0)

// One entry per kernel family, for the scalar step of the stream loop.
#define ICV_BLOCK_ENTRY(name, attributes, kernel)                              \
  attributes reached name(uint32_t little_endian, uint32_t flags,              \
                          const unsigned char *in, size_t inleft,              \
                          unsigned char *out, size_t outleft) noexcept {       \
    const stops s = stops_for(flags);                                          \
    /* A character the scalar step must take first: leave at once, before  */  \
    /* any vector set-up (text with many illegal values calls here after   */  \
    /* every one of them). */                                                  \
    if (inleft < 4 ||                                                          \
        !plain(little_endian != 0 ? load32<true>(in) : load32<false>(in),      \
               s)) {                                                           \
      return {in, out};                                                        \
    }                                                                          \
    const run r{in, inleft, out, outleft};                                     \
    ICV_BLOCK_DISPATCH(kernel, little_endian, flags, r, s);                    \
  }

using stream_fn = size_t(icv_state *, char **, size_t *, char **,
                         size_t *) noexcept;

// The characters to stop at in a variant: the flags' restore letters, or
// none, known at compile time, where no restore flag is set.
template <bool RESTORE> inline stops variant_stops(uint32_t flags) {
  if constexpr (RESTORE) {
    return stops_for(flags);
  } else {
    return {NO_STOP, NO_STOP};
  }
}

// The front of a stream call for one kernel family: a call past the byte-order
// mark first runs the family's light run (`light`, which calls nothing) with
// the positions in registers; whatever it leaves goes to the full conversion,
// from where it stopped, by a tail call. The dispatch on the handle's byte
// order and restore flags jumps to one function per variant: each is small
// enough that fewer values compete for registers across the run.
#define ICV_STREAM_FRONT(name, attributes, light)                              \
  template <bool LE, bool RESTORE>                                             \
  attributes __attribute__((noinline))                                         \
  size_t name##_variant(icv_state *cd, char **inbuf, size_t *inbytesleft,      \
                        char **outbuf, size_t *outbytesleft) noexcept {        \
    const run r{reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft, \
                reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};    \
    /* The counts left follow from where each count ends, as addresses    */   \
    /* (unsigned arithmetic: a room that ends past the address space      */   \
    /* wraps and still comes out exact): two values live across the run   */   \
    /* instead of four. */                                                     \
    const uintptr_t in_end = reinterpret_cast<uintptr_t>(r.in) + r.inleft;     \
    const uintptr_t out_end = reinterpret_cast<uintptr_t>(r.out) + r.outleft;  \
    const reached e =                                                          \
        light<LE, RESTORE>(r, variant_stops<RESTORE>(cd->flags));              \
    const size_t rest = in_end - reinterpret_cast<uintptr_t>(e.in);            \
    *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(e.in));      \
    *inbytesleft = rest;                                                       \
    *outbuf = reinterpret_cast<char *>(e.out);                                 \
    *outbytesleft = out_end - reinterpret_cast<uintptr_t>(e.out);              \
    if (rest != 0) {                                                           \
      return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);     \
    }                                                                          \
    return 0;                                                                  \
  }                                                                            \
  attributes size_t name(icv_state *cd, char **inbuf, size_t *inbytesleft,     \
                         char **outbuf, size_t *outbytesleft) noexcept {       \
    if (cd->bom_examined == 0) {                                               \
      return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);     \
    }                                                                          \
    const bool restore = (cd->flags & RESTORE_FLAGS) != 0;                     \
    if (cd->little_endian != 0) {                                              \
      return restore ? name##_variant<true, true>(cd, inbuf, inbytesleft,      \
                                                  outbuf, outbytesleft)        \
                     : name##_variant<true, false>(cd, inbuf, inbytesleft,     \
                                                   outbuf, outbytesleft);      \
    }                                                                          \
    return restore ? name##_variant<false, true>(cd, inbuf, inbytesleft,       \
                                                 outbuf, outbytesleft)         \
                   : name##_variant<false, false>(cd, inbuf, inbytesleft,      \
                                                  outbuf, outbytesleft);       \
  }

#if !defined(ICV_BLOCK_X86)
// Converts nothing: the seam where a kernel for another processor (NEON)
// would go.
template <bool LE, bool RESTORE>
__attribute__((always_inline)) inline reached portable_kernel(run r, stops) {
  return {r.in, r.out};
}
#endif

#if defined(ICV_BLOCK_X86)
#define ICV_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#define ICV_AVX512_FN __attribute__((target(ICV_AVX512)))
ICV_BLOCK_ENTRY(sse2_entry, , sse2_kernel)
ICV_BLOCK_ENTRY(avx2_entry, ICV_AVX2, avx2_kernel)
ICV_BLOCK_ENTRY(avx512_entry, ICV_AVX512_FN, avx512_kernel)
ICV_STREAM_FRONT(sse2_stream, , sse2_kernel)
ICV_STREAM_FRONT(avx2_stream, ICV_AVX2, avx2_kernel)
ICV_STREAM_FRONT(avx512_stream, ICV_AVX512_FN, avx512_light)
#undef ICV_AVX2
#undef ICV_AVX512_FN
#else
ICV_BLOCK_ENTRY(portable_entry, , portable_kernel)
ICV_STREAM_FRONT(portable_stream, , portable_kernel)
#endif

#undef ICV_BLOCK_DISPATCH
#undef ICV_BLOCK_ENTRY
#undef ICV_STREAM_FRONT

} // namespace

#if defined(ICV_BLOCK_X86)

namespace {

// The function of the widest kernel family the processor runs.
template <typename F>
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline F *
for_processor(F *avx512, F *avx2, F *sse2) {
  switch (cpu::detect()) {
  case cpu::level::avx512:
    return avx512;
  case cpu::level::avx2:
    return avx2;
  case cpu::level::sse2:
    break;
  }
  return sse2;
}

} // namespace

// Run once each, while the dynamic linker relocates the module. They have C
// linkage so that the ifuncs can name them with either compiler; hidden
// visibility and the version script keep them out of the module's exports.
extern "C"
    __attribute__((visibility("hidden"), no_sanitize("address", "undefined")))
    convert_fn *
    icv_block_resolve() {
  return for_processor<convert_fn>(avx512_entry, avx2_entry, sse2_entry);
}

extern "C"
    __attribute__((visibility("hidden"), no_sanitize("address", "undefined")))
    stream_fn *
    icv_stream_resolve() {
  return for_processor<stream_fn>(avx512_stream, avx2_stream, sse2_stream);
}

reached convert(uint32_t little_endian, uint32_t flags, const unsigned char *in,
                size_t inleft, unsigned char *out, size_t outleft) noexcept
    __attribute__((ifunc("icv_block_resolve")));

size_t stream(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
              size_t *outbytesleft) noexcept
    __attribute__((ifunc("icv_stream_resolve")));

#else

reached convert(uint32_t little_endian, uint32_t flags, const unsigned char *in,
                size_t inleft, unsigned char *out, size_t outleft) noexcept {
  return portable_entry(little_endian, flags, in, inleft, out, outleft);
}

size_t stream(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
              size_t *outbytesleft) noexcept {
  return portable_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

#endif

} // namespace icv::block
