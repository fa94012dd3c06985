// AVX-512 kernel (BW, VL, VBMI, VBMI2): blocks of 32 BMP characters, or of 16
// characters of any kind, and masked loads and stores for the ends of runs.

#include "block.h"
#include "stream.h"

#if defined(ICV_BLOCK_X86)

#include "steer.h"
#include "target.h"
#include "x86.h"

ICV_TARGET_BEGIN(
    "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")

#include "entries.h"

namespace icv::block::avx512 {

using chars::cursor;
using chars::stops;
using x86::as_i32;

// The tests of a block combine their masks in general registers: moved there
// first, they are ORed and ANDed by the general ALUs, where the mask
// registers' own operations share fewer ports. clang moves them so by itself;
// g++ keeps the mask operations as written.
inline uint64_t bits(__mmask64 m) { return _cvtmask64_u64(m); }
inline uint32_t bits(__mmask32 m) { return _cvtmask32_u32(m); }
inline uint32_t bits(__mmask16 m) { return _cvtmask16_u32(m); }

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

// Shifts of 32-bit lanes. The zero-masked forms with every lane selected are
// the plain shifts; the unmasked intrinsics trip a false uninitialized-value
// warning in g++ 12.
template <unsigned N> inline __m512i shl32(__m512i v) {
  return _mm512_maskz_slli_epi32(static_cast<__mmask16>(0xFFFF), v, N);
}
template <unsigned N> inline __m512i shr32(__m512i v) {
  return _mm512_maskz_srli_epi32(static_cast<__mmask16>(0xFFFF), v, N);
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
  // The letters (stopping::letters), or 1 and MAX_VALUE (stopping::null).
  __m512i stop1;
  __m512i stop2;
};

// The general step's constants as data, broadcast from a table (through
// steer::opaque, so that the loads stay loads): one load each, where a
// broadcast from an immediate takes two instructions.
struct wide_table {
  x86::vector_bytes<16> bswap32;
  x86::vector_bytes<16> swap16;
  uint32_t limit;
  uint32_t sur_base;
  uint32_t sur_count;
  uint32_t nonchar;
  uint32_t two;
  uint32_t supp_base;
  uint32_t low_bits;
  uint32_t pair_bias;
  uint32_t one;
  uint32_t max_value;
};
constexpr wide_table WIDE_TABLE{x86::reverse_picks<16, 4>(),
                                x86::reverse_picks<16, 2>(),
                                chars::MAX_VALUE + 1,
                                0xD800,
                                0x800,
                                0xFFFE,
                                2,
                                chars::BMP_MAX + 1,
                                chars::LOW_BITS << 16,
                                chars::PAIR_BIAS,
                                1,
                                chars::MAX_VALUE};

inline __m512i broadcast(uint32_t v) { return _mm512_set1_epi32(as_i32(v)); }

inline __m512i broadcast(const x86::vector_bytes<16> &picks) {
  // The zero-masked form with every lane selected (see shl32).
  return _mm512_maskz_broadcast_i32x4(
      static_cast<__mmask16>(0xFFFF),
      _mm_load_si128(reinterpret_cast<const __m128i *>(picks.bytes)));
}

template <stopping STOP> inline wide_consts make_wide_consts(stops s) {
  // A copy that stops at the null tests the range on the value less one
  // (stop1) against MAX_VALUE (stop2), so that U+0000 wraps above it.
  constexpr bool NUL = STOP == stopping::null;
  const wide_table &t = steer::opaque(WIDE_TABLE);
  // In registers, which the loops would otherwise rebuild on every pass.
  return {steer::in_vector_register(broadcast(t.bswap32)),
          steer::in_vector_register(broadcast(t.swap16)),
          steer::in_vector_register(broadcast(t.limit)),
          steer::in_vector_register(broadcast(t.sur_base)),
          steer::in_vector_register(broadcast(t.sur_count)),
          steer::in_vector_register(broadcast(t.nonchar)),
          steer::in_vector_register(broadcast(t.two)),
          steer::in_vector_register(broadcast(t.supp_base)),
          steer::in_vector_register(broadcast(t.low_bits)),
          steer::in_vector_register(broadcast(t.pair_bias)),
          steer::in_vector_register(broadcast(NUL ? t.one : s.first)),
          steer::in_vector_register(broadcast(NUL ? t.max_value : s.second))};
}

template <bool LE> inline __m512i values(__m512i raw, const wide_consts &c) {
  if constexpr (LE) {
    return raw;
  } else {
    return _mm512_shuffle_epi8(raw, c.bswap32);
  }
}

// Lanes of v (character values) that are valid and not a stop.
template <stopping STOP>
inline __mmask16 valid_lanes(__m512i v, __mmask16 lanes, const wide_consts &c) {
  // Three independent tests, so that their latencies overlap.
  const __mmask16 range =
      STOP == stopping::null ? _mm512_mask_cmplt_epu32_mask(
                                   lanes, _mm512_sub_epi32(v, c.stop1), c.stop2)
                             : _mm512_mask_cmplt_epu32_mask(lanes, v, c.limit);
  const __mmask16 not_surrogate =
      _mm512_cmpge_epu32_mask(_mm512_sub_epi32(v, c.sur_base), c.sur_count);
  const __mmask16 not_nonchar =
      _mm512_cmpge_epu32_mask(_mm512_sub_epi32(v, c.nonchar), c.two);
  uint32_t ok = bits(range) & bits(not_surrogate) & bits(not_nonchar);
  if constexpr (STOP == stopping::letters) {
    ok &= bits(_mm512_cmpneq_epu32_mask(v, c.stop1)) &
          bits(_mm512_cmpneq_epu32_mask(v, c.stop2));
  }
  return static_cast<__mmask16>(ok);
}

// The output bytes of 16 valid characters, packed, with the lanes in `take`
// (a prefix) converted. Each lane first holds 4 candidate bytes: a BMP
// character c as its value with the bytes of each half swapped, so that it
// starts with c's two output bytes; a supplementary one as its low surrogate
// << 16 | its high surrogate, which the same swap turns into the four output
// bytes. A BMP lane keeps its first unit, a supplementary lane both.
inline __m512i pack(__m512i v, __mmask16 take, __mmask16 supp,
                    uint32_t supp_bits, const wide_consts &c) {
  // Both units of each supplementary character (chars::PAIR_BIAS).
  const __m512i pair = _mm512_add_epi32(
      _mm512_ternarylogic_epi32(shl32<16>(v), c.low_bits, shr32<10>(v), 0xEA),
      c.pair_bias);
  const __m512i units =
      _mm512_shuffle_epi8(_mm512_mask_mov_epi32(v, supp, pair), c.swap16);
  // The first unit of each taken lane, the second of each supplementary one.
  const uint32_t keep =
      _pdep_u32(take, 0x55555555u) | _pdep_u32(supp_bits, 0xAAAAAAAAu);
  return _mm512_maskz_compress_epi16(_cvtu32_mask32(keep), units);
}

inline __m512i pack(__m512i v, __mmask16 take, __mmask16 supp,
                    const wide_consts &c) {
  return pack(v, take, supp, _cvtmask16_u32(supp), c);
}

// The supplementary lanes of v, as a mask and as the bits of a general
// register: the bits moved out of the mask, or from a compare of their own
// (steer::MASK_BITS_BY_COMPARE).
struct supp_lanes {
  __mmask16 mask;
  uint32_t bits;
};

__attribute__((always_inline)) inline supp_lanes
supplementary(__m512i v, const wide_consts &c) {
  const __mmask16 mask = _mm512_cmpge_epu32_mask(v, c.supp_base);
  if constexpr (steer::MASK_BITS_BY_COMPARE) {
    __mmask16 scratch;
    uint32_t bits;
    __asm__("vpcmpnltud %[base], %[v], %[k]\n\tkmovw %[k], %[bits]"
            : [k] "=&Yk"(scratch), [bits] "=r"(bits)
            : [v] "v"(v), [base] "v"(c.supp_base));
    return {mask, bits};
  } else {
    return {mask, _cvtmask16_u32(mask)};
  }
}

// The output bytes of a whole block of 16 characters: 2 for each, and 2 more
// for each supplementary one.
__attribute__((always_inline)) inline size_t
block_bytes(const supp_lanes &supp) {
  return 32 + 2 * static_cast<size_t>(_mm_popcnt_u32(supp.bits));
}

// Up to 16 characters (n of them, 1 to 16) of any plain kind: converts the
// plain characters in front of the first one it must leave, as many as fit
// the room. Returns the characters converted.
template <bool LE, stopping STOP>
inline unsigned some_plain(cursor &r, unsigned n, const wide_consts &c) {
  const __mmask16 lanes = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, n));
  const __m512i v = values<LE>(_mm512_maskz_loadu_epi32(lanes, r.in), c);
  const __mmask16 ok = valid_lanes<STOP>(v, lanes, c);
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
                          pack(v, take, supp, c));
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
  // The letters' units (stopping::letters); or (stopping::null) the shift
  // and the mask of the null's test.
  __m512i stop1;
  __m512i stop2;
};

// The units of 32 BMP characters from two vectors of input, and in `bad` a
// bit for each one that is not a plain BMP character. Only the characters in
// `live` are tested for the null.
template <stopping STOP>
__attribute__((always_inline)) inline __m512i
bmp_units(__m512i a, __m512i b, uint64_t &bad, const bmp_consts &k,
          __mmask32 live = ~__mmask32{0}) {
  const __m512i units = _mm512_permutex2var_epi8(a, k.pick, b);
  // The tests are combined as a tree, so that the mask ORs do not form one
  // chain that each block waits for.
  const uint64_t upper_or_surrogate =
      bits(_mm512_test_epi32_mask(_mm512_or_si512(a, b), k.upper)) |
      bits(_mm512_cmpeq_epi16_mask(_mm512_and_si512(units, k.sur_mask),
                                   k.sur_bits));
  if constexpr (STOP == stopping::letters) {
    const uint64_t nonchar = bits(
        _mm512_cmpeq_epi16_mask(_mm512_and_si512(units, k.nonchar), k.nonchar));
    const uint64_t stop = bits(_mm512_cmpeq_epi16_mask(units, k.stop1)) |
                          bits(_mm512_cmpeq_epi16_mask(units, k.stop2));
    bad = upper_or_surrogate | (nonchar | stop);
  } else if constexpr (STOP == stopping::null) {
    // U+0000, U+FFFE and U+FFFF in one test in place of the noncharacters':
    // their units as loaded, 0x0000, 0xFEFF and 0xFFFF, plus 0x0101 are
    // 0x0101, 0x0000 and 0x0100, which have no bit of 0xFEFE. So has U+00FF's
    // (0xFF00 to 0x0001), which the general step then converts.
    const uint64_t special = bits(_mm512_mask_testn_epi16_mask(
        live, _mm512_add_epi16(units, k.stop1), k.stop2));
    bad = upper_or_surrogate | special;
  } else {
    const uint64_t nonchar = bits(
        _mm512_cmpeq_epi16_mask(_mm512_and_si512(units, k.nonchar), k.nonchar));
    bad = upper_or_surrogate | nonchar;
  }
  return units;
}

// Whole blocks of 32 BMP characters: a byte permute picks their units. With
// STREAM the output goes out with non-temporal stores (r.out is then 64-byte
// aligned), for runs far larger than the caches.
template <stopping STOP, bool STREAM>
__attribute__((always_inline)) inline void bmp_blocks(cursor &r,
                                                      const bmp_consts &k) {
  // Counted in blocks, so that the loop keeps two positions and one count
  // live rather than four values.
  size_t blocks =
      r.inleft / 128 < r.outleft / 64 ? r.inleft / 128 : r.outleft / 64;
  const unsigned char *in = r.in;
  unsigned char *out = r.out;
  for (; blocks != 0; --blocks) {
    uint64_t bad;
    // Loads of their own, not memory operands of the permute and the tests.
    const __m512i units = bmp_units<STOP>(
        steer::in_vector_register(_mm512_loadu_si512(in)),
        steer::in_vector_register(_mm512_loadu_si512(in + 64)), bad, k);
    if (bad != 0) {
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

// Whether a run first brings its output to a 64-byte boundary: a long run
// whose output is not aligned yet but even, so that whole units reach it.
__attribute__((always_inline)) inline bool aligns_head(const cursor &r) {
  return r.inleft >= ALIGN_RUN && r.outleft >= ALIGN_RUN / 2 &&
         !aligned64(r.out) && (reinterpret_cast<uintptr_t>(r.out) & 1u) == 0;
}

// The BMP characters whose units bring an even, unaligned output address to
// the next 64-byte boundary: 1 to 31.
__attribute__((always_inline)) inline size_t head_chars(const cursor &r) {
  return (64 - (reinterpret_cast<uintptr_t>(r.out) & 63u)) / 2;
}

// The fixed BMP-loop constants as whole vectors: one load each at entry.
template <bool LE> struct bmp_table {
  alignas(64) uint32_t upper[16];
  alignas(64) uint16_t sur_mask[32];
  alignas(64) uint16_t sur_bits[32];
  alignas(64) uint16_t nonchar[32];
  constexpr bmp_table() : upper{}, sur_mask{}, sur_bits{}, nonchar{} {
    for (unsigned i = 0; i < 16; ++i) {
      upper[i] = x86::raw_masks<LE>::upper;
    }
    for (unsigned i = 0; i < 32; ++i) {
      sur_mask[i] = 0x00F8;
      sur_bits[i] = 0x00D8;
      nonchar[i] = 0xFEFF; // U+FFFE as its output bytes loaded little-endian
    }
  }
};
template <bool LE> constexpr bmp_table<LE> BMP_TABLE{};

// The constants of the BMP loop. PIN keeps them in registers, for the full
// kernel, whose other steps would otherwise push them out.
template <bool LE, stopping STOP, bool PIN>
__attribute__((always_inline)) inline bmp_consts make_bmp_consts(stops s) {
  const bmp_table<LE> &t = BMP_TABLE<LE>;
  return {
      steer::in_vector_register<PIN>(_mm512_load_si512(UNIT_PICKS<LE>.bytes)),
      steer::in_vector_register<PIN>(_mm512_load_si512(t.upper)),
      steer::in_vector_register<PIN>(_mm512_load_si512(t.sur_mask)),
      steer::in_vector_register<PIN>(_mm512_load_si512(t.sur_bits)),
      steer::in_vector_register<PIN>(_mm512_load_si512(t.nonchar)),
      STOP == stopping::letters ? steer::in_vector_register<PIN>(
                                      _mm512_set1_epi16(as_output_i16(s.first)))
      : STOP == stopping::null
          ? steer::in_vector_register<PIN>(_mm512_set1_epi16(0x0101))
          : _mm512_setzero_si512(),
      STOP == stopping::letters
          ? steer::in_vector_register<PIN>(
                _mm512_set1_epi16(as_output_i16(s.second)))
      : STOP == stopping::null
          ? steer::in_vector_register<PIN>(
                _mm512_set1_epi16(static_cast<int16_t>(0xFEFE)))
          : _mm512_setzero_si512()};
}

// Fewer than 32 characters, n of them, when all are plain BMP characters and
// their units fit: the block test on masked loads (lanes past them read as
// U+0000, which passes the tests; the null test takes only the n) and one
// masked store. Converts all or nothing, so that the positions move by amounts
// known before the test.
template <stopping STOP>
__attribute__((always_inline)) inline bool bmp_few(cursor &r, size_t n,
                                                   const bmp_consts &k) {
  if (r.inleft < 4 * n || r.outleft < 2 * n) {
    return false;
  }
  const uint32_t lanes = _bzhi_u32(~0u, static_cast<unsigned>(n));
  uint64_t bad;
  const __m512i units = bmp_units<STOP>(
      _mm512_maskz_loadu_epi32(static_cast<__mmask16>(lanes), r.in),
      _mm512_maskz_loadu_epi32(static_cast<__mmask16>(lanes >> 16), r.in + 64),
      bad, k, lanes);
  if (bad != 0) {
    return false;
  }
  _mm512_mask_storeu_epi16(r.out, lanes, units);
  r.advance(4 * n, 2 * n);
  return true;
}

// The steps of the full kernel (kernel::run), in the order it takes them.

// Converts the up to 31 characters that bring a long run's output to a
// 64-byte boundary (aligns_head). Returns false where one of them is to be
// left.
template <bool LE, stopping STOP>
__attribute__((always_inline)) inline bool align_head(cursor &r,
                                                      const wide_consts &c) {
  size_t head = head_chars(r);
  while (head != 0) {
    const unsigned n = head > 16 ? 16u : static_cast<unsigned>(head);
    if (some_plain<LE, STOP>(r, n, c) != n) {
      return false;
    }
    head -= n;
  }
  return true;
}

// The BMP loop, streaming its output past the caches where the run is far
// longer than they are and its output is aligned.
template <stopping STOP>
__attribute__((always_inline)) inline void bmp_step(cursor &r,
                                                    const bmp_consts &k) {
  if (r.inleft >= STREAM_RUN && aligned64(r.out)) {
    bmp_blocks<STOP, true>(r, k);
  } else {
    bmp_blocks<STOP, false>(r, k);
  }
}

// Whole blocks of 16 characters of any kind, until a few in a row hold no
// supplementary character (then the BMP loop is faster again; one such block
// alone is common in mixed text, and leaving for it costs more than it
// saves). Returns true when it stops for that reason. The input advances by
// a whole block each time, so that the next load does not wait for this
// block's tests. A block's output is stored with a plain 64-byte store
// (masked stores are slow) only once the next block is known to be converted
// as well: its output, at least 32 bytes, then overwrites the bytes past this
// one's. The last block of the step is stored with a mask.
template <bool LE, stopping STOP>
__attribute__((always_inline)) inline bool mixed_blocks(cursor &r,
                                                        const wide_consts &c) {
  bool to_bmp = false;
  if (r.inleft >= 64 && r.outleft >= 64) {
    __m512i v = values<LE>(_mm512_loadu_si512(r.in), c);
    bool valid = valid_lanes<STOP>(v, 0xFFFF, c) == 0xFFFF;
    unsigned bmp_run = 0;
    while (valid) {
      const supp_lanes supp = supplementary(v, c);
      const size_t written = block_bytes(supp);
      const __m512i packed = pack(v, 0xFFFF, supp.mask, supp.bits, c);
      bmp_run = supp.bits != 0 ? 0 : bmp_run + 1;
      to_bmp = bmp_run == BMP_AGAIN;
      valid = !to_bmp && r.inleft >= 128 && r.outleft >= 64 + written;
      if (valid) {
        v = values<LE>(_mm512_loadu_si512(r.in + 64), c);
        valid = valid_lanes<STOP>(v, 0xFFFF, c) == 0xFFFF;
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
  return to_bmp;
}

// Where the whole blocks stopped at a character to leave, a short tail, or
// little room: converts what comes before it, up to 16 characters. Returns
// true when all of them converted and characters are left, so that the run
// goes on.
template <bool LE, stopping STOP>
__attribute__((always_inline)) inline bool up_to_stop(cursor &r,
                                                      const wide_consts &c) {
  if (r.inleft < 4) {
    return false;
  }
  const unsigned n = r.inleft >= 64 ? 16u : static_cast<unsigned>(r.inleft / 4);
  return some_plain<LE, STOP>(r, n, c) == n && r.inleft >= 4;
}

struct kernel {
  // The full kernel: the head that aligns the output, then the BMP loop and
  // the whole blocks of any kind in turn, until a character to leave. Each
  // step's constants are built when it is first needed: a call of whole BMP
  // blocks, the common short call, never needs the general ones.
  // AFTER_LIGHT: the rest of a stream call that the light run left, at a
  // block that is not all plain BMP characters, so that the whole blocks go
  // first.
  template <bool LE, stopping STOP, bool AFTER_LIGHT = false>
  __attribute__((always_inline)) static reached run(cursor r, stops s) {
    bmp_consts k;
    bool have_k = !AFTER_LIGHT;
    if constexpr (!AFTER_LIGHT) {
      k = make_bmp_consts<LE, STOP, true>(s);
    }
    wide_consts c;
    bool have_c = false;
    if (aligns_head(r)) {
      c = make_wide_consts<STOP>(s);
      have_c = true;
      if (!align_head<LE, STOP>(r, c)) {
        return {r.in, r.out};
      }
    }
    bool bmp_first = !AFTER_LIGHT;
    for (;;) {
      if (bmp_first) {
        if constexpr (AFTER_LIGHT) {
          if (!have_k) {
            k = make_bmp_consts<LE, STOP, true>(s);
            have_k = true;
          }
        }
        bmp_step<STOP>(r, k);
      }
      bmp_first = true;
      if (r.inleft < 4) {
        return {r.in, r.out};
      }
      if (!have_c) {
        c = make_wide_consts<STOP>(s);
        have_c = true;
      }
      if (!mixed_blocks<LE, STOP>(r, c) && !up_to_stop<LE, STOP>(r, c)) {
        return {r.in, r.out};
      }
    }
  }

  // The light run of a stream call: plain BMP characters only, with nothing
  // else set up and no call, so that a call of BMP text keeps everything in
  // registers. A long run first brings its output to a 64-byte boundary, and
  // a far longer one streams its output past the caches.
  template <bool LE, stopping STOP>
  __attribute__((always_inline)) static reached light(cursor r, stops s) {
    const bmp_consts k = make_bmp_consts<LE, STOP, false>(s);
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(r.out) & 63u;
    if (r.inleft >= ALIGN_RUN && misalign != 0 && (misalign & 1u) == 0 &&
        !bmp_few<STOP>(r, (64 - misalign) / 2, k)) {
      return {r.in, r.out};
    }
    if (__builtin_expect(r.inleft >= STREAM_RUN, 0) && aligned64(r.out)) {
      bmp_blocks<STOP, true>(r, k);
    } else {
      bmp_blocks<STOP, false>(r, k);
    }
    if (r.inleft < 128 && r.inleft >= 4) {
      bmp_few<STOP>(r, r.inleft / 4, k);
    }
    return {r.in, r.out};
  }
};

} // namespace icv::block::avx512

template struct icv::block::entries<icv::block::avx512::kernel>;

ICV_TARGET_END

#endif
