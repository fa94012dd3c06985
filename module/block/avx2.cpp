// AVX2 kernel: blocks of 16 BMP characters (64 input bytes), and a step for
// blocks of 8 characters of any kind once supplementary characters turn up.

#include "block.h"
#include "stream.h"

#if defined(ICV_BLOCK_X86)

#include "pack_picks.h"
#include "steer.h"
#include "target.h"
#include "x86.h"

#include <algorithm>

ICV_TARGET_BEGIN("avx2,bmi,bmi2")

#include "entries.h"

namespace icv::block::avx2 {

using chars::cursor;
using chars::stops;
using x86::as_i32;

using vector_bytes = x86::vector_bytes<32>;
using x86::splat32;

inline __m256i load(const vector_bytes &t) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(t.bytes));
}

// The BMP loop takes 16 characters (64 input bytes) a block and tests several
// blocks at a time (bmp_run). Groups of blocks have forms of their own
// (convert_groups); single blocks and pairs, and the full tests of
// little-endian groups, take this one. A block's characters are first values
// in 32-bit lanes (big-endian text: a byte shuffle reverses each lane), which
// a pack with unsigned saturation turns into 16 units in value order; a byte
// swap puts them out (little-endian text: with a permute, as the pack
// interleaves its two sources' halves). The tests:
// - no value is U+FFFE or U+FFFF or past the BMP: little-endian lanes are
//   clamped to FFFF before the pack, and the largest unit of the blocks is at
//   most FFFD; big-endian lanes, which take a shuffle already, go into the
//   pack as they are, and the largest lane (unsigned) is at most FFFD. (A lane
//   past the BMP saturates to FFFF, or to zero where its top bit is set.)
// - the largest unit, once a move takes D800-DFFF up to F800-FFFF, is below
//   F800: no surrogate;
// - the copy that stops at the null also moves the units down by one, which
//   takes U+0000 to the top (little-endian: the units whose largest is
//   tested, against one less).
struct bmp_consts {
  __m256i values;     // big-endian: byte indices that reverse each lane
  __m256i clamp;      // little-endian: BMP_MAX in each lane
  __m256i high_max;   // the largest unit (or lane) that passes
  __m256i sur_shift;  // moves the surrogates to F800-FFFF
  __m256i sur_below;  // the largest moved unit below them there
  __m256i null_shift; // stopping::null: takes U+0000 to FFFF
  __m256i null_max;   // big-endian: the largest unit left below it
  __m256i swap16;     // byte indices that swap a unit's bytes
  // The letters (stopping::letters).
  __m256i stop1;
  __m256i stop2;
};

struct bmp_table {
  vector_bytes values = x86::reverse_picks<32, 4>();
  vector_bytes clamp = splat32<32>(chars::BMP_MAX);
  vector_bytes unit_max = splat32<32>(0xFFFDFFFDu);
  vector_bytes unit_max_null = splat32<32>(0xFFFCFFFCu);
  // FFFD in each lane's low unit, 0 in its high one.
  vector_bytes lane_max = splat32<32>(0x0000FFFDu);
  vector_bytes sur_shift = splat32<32>(0x20002000u);
  vector_bytes sur_below = splat32<32>(0xF7FFF7FFu);
  vector_bytes null_shift = splat32<32>(0xFFFFFFFFu);
  vector_bytes null_max = splat32<32>(0xFFFEFFFEu);
  vector_bytes swap16 = x86::reverse_picks<32, 2>();
};
constexpr bmp_table BMP_TABLE{};

template <bool LE, stopping STOP> inline bmp_consts make_bmp_consts(stops s) {
  constexpr bool LETTERS = STOP == stopping::letters;
  constexpr bool NUL = STOP == stopping::null;
  const bmp_table &t = steer::opaque(BMP_TABLE);
  const __m256i zero = _mm256_setzero_si256();
  return {LE ? zero : load(t.values),
          LE ? load(t.clamp) : zero,
          load(LE ? (NUL ? t.unit_max_null : t.unit_max) : t.lane_max),
          load(t.sur_shift),
          load(t.sur_below),
          NUL ? load(t.null_shift) : zero,
          NUL ? load(t.null_max) : zero,
          load(t.swap16),
          LETTERS ? _mm256_set1_epi16(static_cast<int16_t>(s.first)) : zero,
          LETTERS ? _mm256_set1_epi16(static_cast<int16_t>(s.second)) : zero};
}

// The units of a block of 16 characters at `in`, in value order (little-
// endian: before the permute), with `high` raised to the block's largest
// unit (big-endian: lane), or set to it for the FIRST block of a test.
template <bool LE, stopping STOP, bool FIRST>
inline __m256i load_block(const unsigned char *in, const bmp_consts &k,
                          __m256i &high) {
  const auto at = [in](size_t offset) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + offset));
  };
  if constexpr (LE) {
    // The clamped lanes are below 2^31, as the signed pack needs.
    const __m256i units = _mm256_packus_epi32(
        _mm256_min_epu32(at(0), k.clamp), _mm256_min_epu32(at(32), k.clamp));
    const __m256i widened =
        STOP == stopping::null ? _mm256_add_epi16(units, k.null_shift) : units;
    high = FIRST ? widened : _mm256_max_epu16(high, widened);
    return units;
  } else {
    // Characters 0-3 and 8-11 in one vector, 4-7 and 12-15 in the other, from
    // three loads and two blends: the pack then needs no permute.
    __m256i y = at(16);
    // One load of the middle vector, in a register: g++ would load it again
    // into one of the blends.
    __asm__("" : "+x"(y));
    const __m256i a =
        _mm256_shuffle_epi8(_mm256_blend_epi32(at(0), y, 0xF0), k.values);
    const __m256i b =
        _mm256_shuffle_epi8(_mm256_blend_epi32(y, at(32), 0xF0), k.values);
    const __m256i largest = _mm256_max_epu32(a, b);
    high = FIRST ? largest : _mm256_max_epu32(high, largest);
    // Here, and not after the packs: clang would otherwise keep every
    // block's lanes until the test, more than the registers hold.
    __asm__("" : "+x"(high));
    return _mm256_packus_epi32(a, b);
  }
}

// How a block's units go out: with a plain store, with one that bypasses the
// caches (at a 32-byte boundary), or only the first 8, with a plain store.
enum class put { plain, around_caches, first_half };

template <put PUT> inline void put_units(unsigned char *out, __m256i units) {
  if constexpr (PUT == put::around_caches) {
    _mm256_stream_si256(reinterpret_cast<__m256i *>(out), units);
  } else if constexpr (PUT == put::first_half) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm256_castsi256_si128(units));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), units);
  }
}

template <bool LE, put PUT = put::plain>
inline void store_block(unsigned char *out, __m256i units,
                        const bmp_consts &k) {
  units = _mm256_shuffle_epi8(units, k.swap16);
  if constexpr (LE) {
    units = _mm256_permute4x64_epi64(units, 0xD8);
  }
  put_units<PUT>(out, units);
}

template <stopping STOP, class CONSTS>
inline __m256i with_stops(__m256i bad, __m256i u, const CONSTS &k) {
  if constexpr (STOP == stopping::letters) {
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi16(u, k.stop1));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi16(u, k.stop2));
  }
  return bad;
}

// Converts N blocks at `in` if all are plain BMP characters, with one test
// for all of them.
template <size_t N, bool LE, stopping STOP, put PUT = put::plain>
__attribute__((always_inline)) inline bool
convert_blocks(const unsigned char *in, unsigned char *out,
               const bmp_consts &k) {
  __m256i units[N];
  __m256i high;
  units[0] = load_block<LE, STOP, true>(in, k, high);
  for (size_t i = 1; i < N; ++i) {
    units[i] = load_block<LE, STOP, false>(in + 64 * i, k, high);
  }
  constexpr bool NUL_UNITS = !LE && STOP == stopping::null;
  __m256i top = _mm256_add_epi16(units[0], k.sur_shift);
  __m256i low = _mm256_add_epi16(units[0], k.null_shift);
  for (size_t i = 1; i < N; ++i) {
    top = _mm256_max_epu16(top, _mm256_add_epi16(units[i], k.sur_shift));
    if constexpr (NUL_UNITS) {
      low = _mm256_max_epu16(low, _mm256_add_epi16(units[i], k.null_shift));
    }
  }
  __m256i bad = _mm256_or_si256(_mm256_subs_epu16(top, k.sur_below),
                                _mm256_subs_epu16(high, k.high_max));
  if constexpr (NUL_UNITS) {
    bad = _mm256_or_si256(bad, _mm256_subs_epu16(low, k.null_max));
  }
  for (size_t i = 0; i < N; ++i) {
    bad = with_stops<STOP>(bad, units[i], k);
  }
  if (!_mm256_testz_si256(bad, bad)) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    store_block<LE, PUT>(out + 32 * i, units[i], k);
  }
  return true;
}

// Groups of blocks first take a quick test, without a clamp, a byte shuffle
// before the pack or a move: their units, packed from the lanes as they are
// (see below for big-endian ones), must all be below D800, and none zero. A
// lane past the BMP packs to FFFF, or to zero where its top bit is set, and
// a unit below D800 is neither a surrogate nor U+FFFE or U+FFFF, so that
// the groups that pass are exact. Text of most scripts passes whole. A group
// that does not (a character from U+D800 up, such as a fullwidth comma, or
// a U+0000) takes the full tests, and so do the next few groups (FULL_RUN_*),
// so that the choice between the two is a branch that a run of text makes
// the same way many times.
//
// Big-endian groups take a form of their own with no byte shuffle, for both
// tests. Each lane is loaded 2 bytes on from its character: its low half is
// then the character's unit with its bytes in the output's order (the high
// byte first), its high half the upper half of the next character, which
// must be zero. A pack with unsigned saturation keeps the low half where it
// is, and a permute puts the units in order. The quick test takes the
// largest high byte, below D8. The full tests are:
// - no unit is U+FFFE or U+FFFF or the FFFF of a lane past the BMP: with its
//   low byte's lowest bit set (U+FFFE then reads as FFFF), the largest unit
//   is at most FFFE;
// - no unit is a surrogate: its high byte, moved up by 0x20 (D8-DF to F8-FF)
//   on its own, is at most F7;
// - no unit is 0, which otherwise takes one more test of the group's lanes:
//   their high halves are all zero, and the zero units are U+0000 (the copy
//   that stops at the null fails the group at once).
// A big-endian group thus tests the upper half of the character that
// follows it (whose 2 bytes must be there to load) and not that of its first
// character, which the previous group tested, or a load of its own ahead of
// the first.
struct group_consts {
  __m256i quick_max; // the largest unit (big-endian: high byte) that passes
  // Big-endian: the full tests.
  __m256i low_bit;   // the lowest bit of each unit's low byte
  __m256i unit_max;  // FFFE: the largest unit that passes, so marked
  __m256i sur_shift; // 0x20 to each unit's high byte, nothing to its low one
  __m256i sur_below; // F7 for the high bytes, FF for the low ones
  __m256i upper;     // a lane's high half
  // The letters (stopping::letters), as the group's units hold them.
  __m256i stop1;
  __m256i stop2;
};

struct group_table {
  vector_bytes quick_max = splat32<32>(0xD7FFD7FFu);
  // D7 for the high bytes, FF for the low ones.
  vector_bytes quick_max_be = splat32<32>(0xFFD7FFD7u);
  vector_bytes low_bit = splat32<32>(0x01000100u);
  vector_bytes unit_max = splat32<32>(0xFFFEFFFEu);
  vector_bytes sur_shift = splat32<32>(0x00200020u);
  vector_bytes sur_below = splat32<32>(0xFFF7FFF7u);
  vector_bytes upper = splat32<32>(0xFFFF0000u);
};
constexpr group_table GROUP_TABLE{};

template <bool LE, stopping STOP>
inline group_consts make_group_consts(stops s) {
  constexpr bool LETTERS = STOP == stopping::letters;
  const group_table &t = steer::opaque(GROUP_TABLE);
  const __m256i zero = _mm256_setzero_si256();
  const auto unit = [](uint32_t c) {
    return LE ? static_cast<int16_t>(c) : x86::swapped_unit(c);
  };
  return {load(LE ? t.quick_max : t.quick_max_be),
          LE ? zero : load(t.low_bit),
          LE ? zero : load(t.unit_max),
          LE ? zero : load(t.sur_shift),
          LE ? zero : load(t.sur_below),
          LE ? zero : load(t.upper),
          LETTERS ? _mm256_set1_epi16(unit(s.first)) : zero,
          LETTERS ? _mm256_set1_epi16(unit(s.second)) : zero};
}

inline __m256i load_at(const unsigned char *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The units of the block at `in` in a group: little-endian in value order
// (before the permute), big-endian in the output's byte order (before it).
template <bool LE> inline __m256i group_units(const unsigned char *in) {
  constexpr size_t ON = LE ? 0 : 2;
  return _mm256_packus_epi32(load_at(in + ON), load_at(in + ON + 32));
}

// Converts N blocks at `in` if their units pass the quick test.
template <size_t N, bool LE, stopping STOP, put PUT>
__attribute__((always_inline)) inline bool
convert_quick(const unsigned char *in, unsigned char *out, const bmp_consts &k,
              const group_consts &g) {
  __m256i units[N];
  __m256i high;
  __m256i low;
  __m256i bad = _mm256_setzero_si256();
  for (size_t i = 0; i < N; ++i) {
    const __m256i u = group_units<LE>(in + 64 * i);
    if (i == 0) {
      high = u;
      low = u;
    } else {
      high = LE ? _mm256_max_epu16(high, u) : _mm256_max_epu8(high, u);
      low = _mm256_min_epu16(low, u);
    }
    bad = with_stops<STOP>(bad, u, g);
    units[i] = u;
  }
  bad = _mm256_or_si256(bad, LE ? _mm256_subs_epu16(high, g.quick_max)
                                : _mm256_subs_epu8(high, g.quick_max));
  bad = _mm256_or_si256(bad, _mm256_cmpeq_epi16(low, _mm256_setzero_si256()));
  if (!_mm256_testz_si256(bad, bad)) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    if constexpr (LE) {
      store_block<true, PUT>(out + 32 * i, units[i], k);
    } else {
      put_units<PUT>(out + 32 * i, _mm256_permute4x64_epi64(units[i], 0xD8));
    }
  }
  return true;
}

// Converts N big-endian blocks at `in` if all are plain BMP characters and
// the upper half of the character after them is zero, with the full tests.
template <size_t N, stopping STOP, put PUT>
__attribute__((always_inline)) inline bool
convert_be_group(const unsigned char *in, unsigned char *out,
                 const group_consts &k) {
  __m256i units[N];
  __m256i high;
  __m256i top;
  __m256i low;
  __m256i bad = _mm256_setzero_si256();
  for (size_t i = 0; i < N; ++i) {
    const __m256i u = group_units<false>(in + 64 * i);
    const __m256i marked = _mm256_or_si256(u, k.low_bit);
    const __m256i moved = _mm256_add_epi8(u, k.sur_shift);
    high = i == 0 ? marked : _mm256_max_epu16(high, marked);
    top = i == 0 ? moved : _mm256_max_epu8(top, moved);
    low = i == 0 ? u : _mm256_min_epu16(low, u);
    bad = with_stops<STOP>(bad, u, k);
    units[i] = _mm256_permute4x64_epi64(u, 0xD8);
  }
  bad = _mm256_or_si256(bad, _mm256_subs_epu16(high, k.unit_max));
  bad = _mm256_or_si256(bad, _mm256_subs_epu8(top, k.sur_below));
  // One test for both in the loop: clang would otherwise test the zero
  // units only after the others, at the end of a longer chain.
  const __m256i zeros = _mm256_cmpeq_epi16(low, _mm256_setzero_si256());
  const __m256i either = _mm256_or_si256(bad, zeros);
  if (!_mm256_testz_si256(either, either)) {
    if (STOP == stopping::null || !_mm256_testz_si256(bad, bad)) {
      return false;
    }
    // Loaded again: clang would otherwise keep every lane of the group
    // for this test, more than the registers hold.
    const unsigned char *const again = steer::in_register(in) + 2;
    __m256i lanes = load_at(again);
    for (size_t i = 1; i < 2 * N; ++i) {
      lanes = _mm256_or_si256(lanes, load_at(again + 32 * i));
    }
    if (!_mm256_testz_si256(lanes, k.upper)) {
      return false;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    put_units<PUT>(out + 32 * i, units[i]);
  }
  return true;
}

// Groups of GROUP blocks while input and room hold them and they convert.
// Big-endian blocks, which take more work each, run faster eight to a group;
// little-endian ones gain nothing past four.
template <bool LE> constexpr size_t GROUP = LE ? 4 : 8;

// The groups that take the full tests after one that failed the quick test:
// at first a few, four times as many after each failure in a row, up to 64, so
// that text that seldom passes it (Chinese prose, with its fullwidth commas)
// seldom takes it.
constexpr size_t FULL_RUN_FIRST = 4;
constexpr size_t FULL_RUN_MOST = 64;

template <bool LE, stopping STOP, put PUT>
__attribute__((always_inline)) inline void
convert_groups(cursor &r, const bmp_consts &k, stops s) {
  // The groups that input and room hold, counted once: the loop then keeps
  // one position of each and compares one with its end. Big-endian groups
  // load 2 bytes past their end, and their first character's upper half is
  // tested here.
  constexpr size_t N = GROUP<LE>;
  constexpr size_t PAST = LE ? 0 : 2;
  size_t groups = r.inleft < PAST ? 0
                                  : std::min((r.inleft - PAST) / (64 * N),
                                             r.outleft / (32 * N));
  if (!LE && groups != 0 && (r.in[0] | r.in[1]) != 0) {
    groups = 0;
  }
  const group_consts g = make_group_consts<LE, STOP>(s);
  const unsigned char *in = r.in;
  const unsigned char *const end = in + 64 * N * groups;
  unsigned char *out = r.out;
  // The full tests load the group again: clang would otherwise keep the
  // lanes that the quick test loaded for them, more than the registers hold.
  const auto full = [&] {
    const unsigned char *const again = steer::in_register(in);
    if constexpr (LE) {
      return convert_blocks<N, true, STOP, PUT>(again, out, k);
    } else {
      return convert_be_group<N, STOP, PUT>(again, out, g);
    }
  };
  size_t full_run = FULL_RUN_FIRST;
  while (in != end) {
    if (convert_quick<N, LE, STOP, PUT>(in, out, k, g)) {
      in += 64 * N;
      out += 32 * N;
      full_run = FULL_RUN_FIRST;
      continue;
    }
    size_t left = full_run;
    full_run = std::min(4 * full_run, FULL_RUN_MOST);
    bool passed;
    while ((passed = full())) {
      in += 64 * N;
      out += 32 * N;
      if (in == end || --left == 0) {
        break;
      }
    }
    if (!passed) {
      break;
    }
  }
  r.advance(static_cast<size_t>(in - r.in), static_cast<size_t>(out - r.out));
}

// The output, in bytes, from which a run of blocks goes out around the
// caches: an output this long leaves no room in them for itself and its
// input, and bypassing them saves reading each line of the room before it
// is written. Those stores need a 32-byte boundary of the output: where it
// starts 16 bytes past one, the first 8 characters go out first.
constexpr size_t AROUND_CACHES = 16u << 20;

// Whole blocks of plain BMP characters while the room holds them: two blocks
// to a test, and groups (GROUP) once two have passed, while a group is left
// (text that fails at once fails no more than two tests), then one. The
// copy of the full kernel for the longest calls (AROUND) sends the groups of
// a run with an output that long around the caches.
template <bool LE, stopping STOP, bool AROUND>
__attribute__((always_inline)) inline void bmp_run(cursor &r, stops s) {
  const bmp_consts k = make_bmp_consts<LE, STOP>(s);
  const unsigned char *const from = r.in;
  const bool around =
      AROUND && std::min(r.inleft / 2, r.outleft) >= AROUND_CACHES;
  while (r.inleft >= 128 && r.outleft >= 64 &&
         convert_blocks<2, LE, STOP>(r.in, r.out, k)) {
    r.advance(128, 64);
    if (around) {
      if (reinterpret_cast<uintptr_t>(r.out) % 32 == 16 &&
          convert_blocks<1, LE, STOP, put::first_half>(r.in, r.out, k)) {
        r.advance(32, 16);
      }
      if (reinterpret_cast<uintptr_t>(r.out) % 32 == 0) {
        convert_groups<LE, STOP, put::around_caches>(r, k, s);
        // The stores around the caches are ordered before any that follow.
        _mm_sfence();
        continue;
      }
    }
    convert_groups<LE, STOP, put::plain>(r, k, s);
  }
  while (r.inleft >= 64 && r.outleft >= 32 &&
         convert_blocks<1, LE, STOP>(r.in, r.out, k)) {
    r.advance(64, 32);
  }
  // One to 15 characters left after a block of this run: one more block
  // that ends with them (or with as many as the room holds) and starts among
  // the characters just converted, whose units it writes again as they are.
  if (r.inleft - 4 < 60 && r.in != from) {
    const size_t chars = std::min(r.inleft / 4, r.outleft / 2);
    const size_t back = 16 - chars;
    if (chars != 0 &&
        convert_blocks<1, LE, STOP>(r.in - 4 * back, r.out - 2 * back, k)) {
      r.advance(4 * chars, 2 * chars);
    }
  }
}

// Blocks of 8 characters after which the AVX2 mixed step, having met no
// supplementary character in them, hands back to the BMP loop.
constexpr unsigned BMP_AGAIN = 8;

// The constants of the mixed step, built once per run of its blocks.
struct wide_consts {
  __m256i bswap32; // byte indices that reverse each 32-bit lane
  __m256i swap16;  // byte indices that swap the bytes of each 16-bit half
  __m256i limit;   // MAX_VALUE, or MAX_VALUE - 1 (stopping::null)
  __m256i sur_mask;
  __m256i sur_bits;
  __m256i nonchar_mask;
  __m256i nonchar;
  __m256i bmp_max;
  __m256i low_bits;
  __m256i pair_bias;
  // The letters (stopping::letters).
  __m256i stop1;
  __m256i stop2;
};

struct wide_table {
  vector_bytes bswap32 = x86::reverse_picks<32, 4>();
  vector_bytes swap16 = x86::reverse_picks<32, 2>();
  vector_bytes limit = splat32<32>(chars::MAX_VALUE);
  vector_bytes limit_null = splat32<32>(chars::MAX_VALUE - 1);
  vector_bytes sur_mask = splat32<32>(0xFFFFF800u);
  vector_bytes sur_bits = splat32<32>(0xD800u);
  vector_bytes nonchar_mask = splat32<32>(0xFFFFFFFEu);
  vector_bytes nonchar = splat32<32>(0xFFFEu);
  vector_bytes bmp_max = splat32<32>(chars::BMP_MAX);
  vector_bytes low_bits = splat32<32>(chars::LOW_BITS);
  vector_bytes pair_bias = splat32<32>(chars::PAIR_BIAS);
};
constexpr wide_table WIDE_TABLE{};

template <stopping STOP> inline wide_consts make_wide_consts(stops s) {
  constexpr bool LETTERS = STOP == stopping::letters;
  const wide_table &t = steer::opaque(WIDE_TABLE);
  return {load(t.bswap32),
          load(t.swap16),
          load(STOP == stopping::null ? t.limit_null : t.limit),
          load(t.sur_mask),
          load(t.sur_bits),
          load(t.nonchar_mask),
          load(t.nonchar),
          load(t.bmp_max),
          load(t.low_bits),
          load(t.pair_bias),
          LETTERS ? _mm256_set1_epi32(as_i32(s.first)) : _mm256_setzero_si256(),
          LETTERS ? _mm256_set1_epi32(as_i32(s.second))
                  : _mm256_setzero_si256()};
}

// The character values of 8 characters as loaded.
template <bool LE> inline __m256i values(__m256i raw, const wide_consts &c) {
  if constexpr (LE) {
    return raw;
  } else {
    return _mm256_shuffle_epi8(raw, c.bswap32);
  }
}

// Whether all 8 character values are valid and none is a stop. A copy that
// stops at the null tests the range on v - 1, where U+0000 wraps to the top.
template <stopping STOP>
inline bool all_valid(__m256i v, const wide_consts &c) {
  constexpr bool NUL = STOP == stopping::null;
  const __m256i ranged = NUL ? _mm256_sub_epi32(v, _mm256_set1_epi32(1)) : v;
  // Lanes above the limit: their maximum with it is not the limit.
  __m256i bad = _mm256_andnot_si256(
      _mm256_cmpeq_epi32(_mm256_max_epu32(ranged, c.limit), c.limit),
      _mm256_cmpeq_epi32(v, v));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(_mm256_and_si256(v, c.sur_mask), c.sur_bits));
  bad = _mm256_or_si256(
      bad, _mm256_cmpeq_epi32(_mm256_and_si256(v, c.nonchar_mask), c.nonchar));
  if constexpr (STOP == stopping::letters) {
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(v, c.stop1));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(v, c.stop2));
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
  const wide_consts c = make_wide_consts<STOP>(s);
  // Two positions and their ends as locals, which the stores cannot alias:
  // a block then moves two values, and g++ keeps none of them in memory. The
  // room's end is an address in unsigned arithmetic: a room that ends past
  // the address space wraps and still comes out exact.
  const unsigned char *in = r.in;
  const unsigned char *const in_end = in + r.inleft;
  unsigned char *out = r.out;
  const uintptr_t out_end = reinterpret_cast<uintptr_t>(out) + r.outleft;
  const auto room = [&out_end](const unsigned char *at) {
    return out_end - reinterpret_cast<uintptr_t>(at);
  };
  __m256i v =
      values<LE>(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)), c);
  bool plain = all_valid<STOP>(v, c);
  unsigned bmp_only = 0;
  bool to_bmp = false;
  while (plain) {
    const __m256i supp = _mm256_cmpgt_epi32(v, c.bmp_max);
    const unsigned m =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(supp)));
    // Both units of each supplementary character (chars::PAIR_BIAS).
    const __m256i pair = _mm256_add_epi32(
        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v, c.low_bits), 16),
                        _mm256_srli_epi32(v, 10)),
        c.pair_bias);
    const __m256i candidates =
        _mm256_shuffle_epi8(_mm256_blendv_epi8(v, pair, supp), c.swap16);
    const __m256i picks = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(
            reinterpret_cast<const __m128i *>(PACK_PICKS.bytes[m & 15u]))),
        _mm_load_si128(
            reinterpret_cast<const __m128i *>(PACK_PICKS.bytes[m >> 4])),
        1);
    const __m256i packed = _mm256_shuffle_epi8(candidates, picks);
    const size_t first = PACK_PICKS.size[m & 15u];
    const size_t second = PACK_PICKS.size[m >> 4];
    // Without a branch: whether a block has a supplementary character is a
    // coin toss in mixed text, which g++ would branch on.
    bmp_only = (bmp_only + 1) & (0u - static_cast<unsigned>(m == 0));
    to_bmp = bmp_only == BMP_AGAIN;
    plain = !to_bmp && in_end - in >= 64 && room(out) >= first + second + 32;
    // The next block is the likely way on (steer::likely).
    if (steer::likely(plain)) {
      v = values<LE>(
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32)), c);
      plain = all_valid<STOP>(v, c);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm256_castsi256_si128(packed));
    if (steer::likely(plain)) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + first),
                       _mm256_extracti128_si256(packed, 1));
    } else {
      store_exact(out + first, _mm256_extracti128_si256(packed, 1), second);
    }
    in += 32;
    out += first + second;
  }
  r.in = in;
  r.inleft = static_cast<size_t>(in_end - in);
  r.out = out;
  r.outleft = room(out);
  return to_bmp;
}

struct kernel {
  // A call shorter than a block of the BMP loop (entries.h).
  static constexpr size_t SHORT_CALL = 64;

  // A call long enough for its output to go out around the caches: its
  // front takes the full kernel's copy for it (entries.h).
  static constexpr size_t AROUND_CALL = 2 * AROUND_CACHES;

  // The full kernel; AFTER_LIGHT: the rest of a stream call that the light
  // run left; AROUND: the copy whose BMP runs go out around the caches once
  // the output left is that long.
  template <bool LE, stopping STOP, bool AFTER_LIGHT = false,
            bool AROUND = false>
  __attribute__((always_inline)) static reached run(cursor r, stops s) {
    // What the light run left starts with a block that is not all plain BMP
    // characters (or too little room for one): the mixed step goes first.
    bool bmp_first = !AFTER_LIGHT;
    for (;;) {
      // The constants are built on the way into the loop, so that a call
      // too short for a whole block does not build them.
      if (bmp_first && r.inleft >= 64 && r.outleft >= 32) {
        bmp_run<LE, STOP, AROUND>(r, s);
      }
      bmp_first = true;
      if (mixed<LE, STOP>(r, s)) {
        continue;
      }
      if (chars::run_plain<LE, STOP, false>(r, s, 16) != 16 ||
          r.inleft < chars::CHAR_BYTES) {
        return {r.in, r.out};
      }
    }
  }

  // The light run of a stream call: whole blocks of plain BMP characters,
  // then plain BMP characters one at a time while fewer than a block are
  // left, with nothing else set up and no call, so that a call of BMP text
  // keeps everything in registers and saves none.
  template <bool LE, stopping STOP>
  __attribute__((always_inline)) static reached light(cursor r, stops s) {
    if (r.inleft >= 64 && r.outleft >= 32) {
      bmp_run<LE, STOP, false>(r, s);
    }
    if (r.inleft < 64) {
      while (r.inleft >= chars::CHAR_BYTES && r.outleft >= chars::ROOM_BMP) {
        const uint32_t v = chars::load32<LE>(r.in);
        if ((static_cast<uint32_t>(v > chars::BMP_MAX) |
             chars::unplain<STOP>(v, s)) != 0) {
          break;
        }
        chars::store_be16(r.out, v);
        r.advance(chars::CHAR_BYTES, chars::ROOM_BMP);
      }
    }
    return {r.in, r.out};
  }
};

} // namespace icv::block::avx2

template struct icv::block::entries<icv::block::avx2::kernel>;

ICV_TARGET_END

#endif
