// The scalar run of plain characters: the one that converts what the vector
// kernels leave of a run (a tail shorter than a block, or the characters in
// front of one to leave), and every run where no kernel runs. It takes four
// characters at a time as the 32-bit lanes of two words.
//
// Everything here has the default target, as in chars.h: the kernels include
// it before their target regions, and the compilers inline it into them.
#ifndef ICV_MODULE_SCALAR_RUN_H
#define ICV_MODULE_SCALAR_RUN_H

#include "chars.h"
#include "steer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace icv::chars {

// ---- the scalar run

// Whether a value is one a run must leave: not valid, or a stop. The tests
// are combined without short-circuit, so that a run tests several characters
// with one branch.
template <stopping STOP> inline uint32_t unplain(uint32_t v, stops s) {
  uint32_t bad = static_cast<uint32_t>(!valid(v));
  if constexpr (STOP == stopping::letters) {
    bad |= static_cast<uint32_t>(s.has(v));
  } else if constexpr (STOP == stopping::null) {
    bad |= static_cast<uint32_t>(v == 0);
  }
  return bad;
}

// Stores the units of a valid character at p and returns their end, from
// its two forms: pair, its two units, and bmp, its value in the upper half.
// The form is chosen without a branch (steer::select: in mixed text a branch
// would mispredict often), with one store of four bytes of which a BMP
// character's two are kept: the room of a run allows four per character, and
// the next character's units overwrite the two others.
inline unsigned char *put_units(unsigned char *p, bool supp, uint32_t pair,
                                uint32_t bmp) {
  store_be32(p, steer::select(supp, pair, bmp));
  return p + ROOM_BMP + 2 * size_t{supp};
}

// The same for the last character of a run, which writes nothing past its
// units: bmp has the value in both halves, and a BMP character's unit is
// stored twice at p, a supplementary character's units at p and p + 2. Both
// units come from one choice.
inline unsigned char *put_last_units(unsigned char *p, bool supp, uint32_t pair,
                                     uint32_t bmp) {
  const uint32_t both = steer::select(supp, pair, bmp);
  store_be16(p, both >> 16);
  store_be16(p + 2 * size_t{supp}, both);
  return p + ROOM_BMP + 2 * size_t{supp};
}

// The two units of a value above U+FFFF, the first in the upper half.
inline uint32_t pair_units(uint32_t v) {
  const units u = split(v);
  return u.high << 16 | u.low;
}

// The units of a valid character at p, as put_units() stores them.
inline unsigned char *put_char(unsigned char *p, uint32_t v) {
  return put_units(p, v > BMP_MAX, pair_units(v), v << 16);
}

// The units of the last valid character of a run: each unit chosen on its
// own, or both in one word as put_last_units() does
// (steer::LAST_CHAR_BY_UNIT).
inline unsigned char *put_last_char(unsigned char *p, uint32_t v) {
  const bool supp = v > BMP_MAX;
  if constexpr (steer::LAST_CHAR_BY_UNIT) {
    const units u = split(v);
    store_be16(p, steer::select(supp, u.high, v));
    store_be16(p + 2 * size_t{supp}, steer::select(supp, u.low, v));
    return p + ROOM_BMP + 2 * size_t{supp};
  } else {
    return put_last_units(p, supp, pair_units(v), v << 16 | v);
  }
}

// Eight output bytes, most significant first: one store.
inline void store_be64(unsigned char *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

// ---- four characters in two words
//
// The scalar run takes four characters at a time as the 32-bit lanes of two
// 64-bit words, two characters a word, the first in the upper lane. Its tests
// set bit 16 of a lane: a lane's value up to 0xFFFF plus a constant up to
// 0xFFFF carries into that bit and no further, so that the lanes of a word
// are tested with the same additions, and the lanes of both words with one
// branch.

constexpr uint64_t PAIR_LANES_1 = 0x0000000100000001u;

constexpr uint64_t pair_lanes(uint32_t v) { return PAIR_LANES_1 * v; }

// Bit 16 of each lane.
constexpr uint64_t LANE_TESTS = pair_lanes(0x10000u);
// The lower and the upper 16 bits of each lane.
constexpr uint64_t LOWER_HALVES = pair_lanes(0xFFFFu);
constexpr uint64_t UPPER_HALVES = ~LOWER_HALVES;

// Eight input bytes, two characters in byte order LE, as one word with the
// first character in the upper lane.
template <bool LE> inline uint64_t load_pair(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (LE != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) {
    w = __builtin_bswap64(w);
  }
  if constexpr (LE) {
    w = w << 32 | w >> 32;
    if constexpr (steer::PAIRS_IN_GENERAL_REGISTERS) {
      // In a general register, where the tests use it.
      w = steer::in_register(w);
    }
  }
  return w;
}

// The constants of the BMP tests, made once per run: compile-time constants,
// or values that a long run (LONG) holds in registers, which its passes would
// otherwise rebuild; for a run of a block or two, plain constants cost less
// (steer::LANE_CONSTANTS_IN_REGISTERS).
struct lane_constants {
  static constexpr uint64_t upper = UPPER_HALVES;
  static constexpr uint64_t tests = LANE_TESTS;
  static constexpr uint64_t to_surrogates = pair_lanes(0x2800u);
  static constexpr uint64_t past_surrogates = pair_lanes(0x2000u);
  static constexpr uint64_t to_nonchars = pair_lanes(2u);
  static constexpr uint64_t supp_range = pair_lanes(0xFFF00000u);
};

struct lane_values {
  uint64_t upper;
  uint64_t tests;
  uint64_t to_surrogates;
  uint64_t past_surrogates;
  uint64_t to_nonchars;
  uint64_t supp_range;
};

using lane_consts = std::conditional_t<steer::LANE_CONSTANTS_IN_REGISTERS,
                                       lane_values, lane_constants>;

template <bool LONG> inline lane_consts make_lane_consts() {
  if constexpr (steer::LANE_CONSTANTS_IN_REGISTERS) {
    using k = lane_constants;
    return {steer::in_register<LONG>(k::upper),
            steer::in_register<LONG>(k::tests),
            steer::in_register<LONG>(k::to_surrogates),
            steer::in_register<LONG>(k::past_surrogates),
            steer::in_register<LONG>(k::to_nonchars),
            steer::in_register<LONG>(k::supp_range)};
  } else {
    return {};
  }
}

// Bit 16 is set in each lane of a BMP character (upper half zero) that a run
// must leave: a surrogate, U+FFFE or U+FFFF, or a character the copy stops
// at. The other bits, and bit 16 of a lane above U+FFFF, mean nothing.
template <stopping STOP>
inline uint64_t unplain_bmp_lanes(uint64_t w, stops s, const lane_consts &k) {
  // From U+D800 to U+DFFF the first sum reaches bit 16 and the second does
  // not; from U+FFFE the third does.
  uint64_t bad =
      ((w + k.to_surrogates) ^ (w + k.past_surrogates)) | (w + k.to_nonchars);
  // A lane equal to c (up to 0xFFFF) is the one whose difference from it
  // does not carry into bit 16.
  if constexpr (STOP == stopping::letters) {
    bad |= ~((w ^ pair_lanes(s.first)) + LOWER_HALVES) |
           ~((w ^ pair_lanes(s.second)) + LOWER_HALVES);
  } else if constexpr (STOP == stopping::null) {
    bad |= ~(w + LOWER_HALVES);
  }
  return bad;
}

// The test of four BMP characters on their units, four 16-bit lanes of a
// word, in place of the lane tests above (steer::BMP_GROUP_BY_UNITS).
constexpr uint64_t LANES_1 = 0x0001000100010001u;

constexpr uint64_t lanes(uint32_t unit) { return LANES_1 * unit; }

// Nonzero when a 16-bit lane is zero. Exact for any word: a borrow that
// crosses into a higher lane comes only from a lower lane that is zero.
inline uint64_t zero_lanes(uint64_t w) {
  return (w - LANES_1) & ~w & lanes(0x8000u);
}

// Nonzero when a unit of four BMP characters is one a run must leave: a
// surrogate, U+FFFE or U+FFFF, or a character the copy stops at.
template <stopping STOP> inline uint64_t unplain_units(uint64_t u, stops s) {
  uint64_t bad = zero_lanes((u & lanes(0xF800u)) ^ lanes(0xD800u)) |
                 zero_lanes(~u & lanes(0xFFFEu));
  if constexpr (STOP == stopping::letters) {
    bad |= zero_lanes(u ^ lanes(s.first)) | zero_lanes(u ^ lanes(s.second));
  } else if constexpr (STOP == stopping::null) {
    bad |= zero_lanes(u);
  }
  return bad;
}

// Whether one of four BMP characters, in w01 and w23 and as their units u,
// is one a run must leave: tested on the units or on the lanes of the words
// (steer::BMP_GROUP_BY_UNITS).
template <stopping STOP>
inline bool unplain_bmp_group(uint64_t w01, uint64_t w23, uint64_t u, stops s,
                              const lane_consts &k) {
  if constexpr (steer::BMP_GROUP_BY_UNITS) {
    return unplain_units<STOP>(u, s) != 0;
  } else {
    return ((unplain_bmp_lanes<STOP>(w01, s, k) |
             unplain_bmp_lanes<STOP>(w23, s, k)) &
            k.tests) != 0;
  }
}

// The units of two BMP characters from their word, the first in the upper
// half.
inline uint64_t bmp_units(uint64_t pair) {
  return static_cast<uint32_t>(pair | pair >> 16);
}

// The upper 16 bits of each lane, in its lower half.
inline uint64_t upper_halves(uint64_t w) { return (w >> 16) & LOWER_HALVES; }

// The units of the two supplementary characters of a word, most significant
// first, lane by lane, as pair_units() makes them (PAIR_BIAS_HIGH_FIRST):
// (v >> 10) << 16 is (v << 6) without its lower half.
inline uint64_t supp_pair_units(uint64_t w, const lane_consts &k) {
  return ((w << 6) & k.upper) + (w & pair_lanes(LOW_BITS)) +
         pair_lanes(PAIR_BIAS_HIGH_FIRST);
}

// Converts groups of four plain characters from `in` while a whole group is
// left before `end`, as run_plain describes; returns where it stopped. A
// group of four BMP characters, the common case, is tested and stored as
// one word of their units; one of supplementary characters only, the common
// case of text outside the BMP, as two words of pairs of units; others are
// tested lane by lane as well, and stored character by character.
template <bool LE, stopping STOP, bool LONG>
__attribute__((always_inline)) inline reached
run_groups(const unsigned char *in, const unsigned char *end,
           unsigned char *out, stops s) {
  const lane_consts k = make_lane_consts<LONG>();
  const unsigned char *const last =
      in + static_cast<size_t>(end - in) / (4 * CHAR_BYTES) * (4 * CHAR_BYTES);
  while (in != last) {
    const uint64_t w01 = load_pair<LE>(in);
    const uint64_t w23 = load_pair<LE>(in + 2 * CHAR_BYTES);
    if (__builtin_expect(((w01 | w23) & k.upper) == 0, 1)) {
      const uint64_t u = bmp_units(w01) << 32 | bmp_units(w23);
      if (__builtin_expect(unplain_bmp_group<STOP>(w01, w23, u, s, k), 0)) {
        break;
      }
      store_be64(out, u);
      out += 4 * ROOM_BMP;
    } else {
      // Supplementary characters only: each lane less 0x10000 is below
      // 0x100000. A lane below 0x10000 fails, and the borrow it passes to
      // the next lane changes nothing then.
      if ((((w01 - LANE_TESTS) | (w23 - LANE_TESTS)) & k.supp_range) == 0) {
        store_be64(out, supp_pair_units(w01, k));
        store_be64(out + 8, supp_pair_units(w23, k));
        out += 4 * ROOM_PAIR;
      } else {
        // Bit 16 of a lane: above U+FFFF (an upper half of 1 or more), and
        // above U+10FFFF (0x11 or more). Only a lane above U+10FFFF carries
        // out of its lane in the BMP tests, and the group is left then.
        const uint64_t upper01 = upper_halves(w01);
        const uint64_t upper23 = upper_halves(w23);
        const uint64_t supp01 = upper01 + LOWER_HALVES;
        const uint64_t supp23 = upper23 + LOWER_HALVES;
        const uint64_t over =
            (upper01 + pair_lanes(0xFFEFu)) | (upper23 + pair_lanes(0xFFEFu));
        if ((((unplain_bmp_lanes<STOP>(w01, s, k) & ~supp01) |
              (unplain_bmp_lanes<STOP>(w23, s, k) & ~supp23) | over) &
             k.tests) != 0) {
          break;
        }
        // Both forms of each character, two at a time: the pairs of units
        // of the BMP lanes and the values of the others are not stored.
        const uint64_t pairs01 = supp_pair_units(w01, k);
        const uint64_t bmps01 = w01 << 16;
        out = put_units(out, (w01 >> 32) > BMP_MAX,
                        static_cast<uint32_t>(pairs01 >> 32),
                        static_cast<uint32_t>(bmps01 >> 32));
        out = put_units(out, static_cast<uint32_t>(w01) > BMP_MAX,
                        static_cast<uint32_t>(pairs01),
                        static_cast<uint32_t>(bmps01));
        const uint64_t pairs23 = supp_pair_units(w23, k);
        const uint64_t bmps23 = w23 << 16;
        const uint32_t v3 = static_cast<uint32_t>(w23);
        out = put_units(out, (w23 >> 32) > BMP_MAX,
                        static_cast<uint32_t>(pairs23 >> 32),
                        static_cast<uint32_t>(bmps23 >> 32));
        out = put_last_units(out, v3 > BMP_MAX, static_cast<uint32_t>(pairs23),
                             static_cast<uint32_t>(bmps23) | v3);
      }
    }
    in += 4 * CHAR_BYTES;
  }
  return {in, out};
}

// The groups of a long run (LONG_RUN characters or more), in a function of
// its own, with its constants in registers: the registers they take are then
// saved only by the calls of such runs, and a short run builds its few
// constants where it uses them.
constexpr size_t LONG_RUN = 256;

template <bool LE, stopping STOP>
__attribute__((noinline)) reached run_long_groups(const unsigned char *in,
                                                  const unsigned char *end,
                                                  unsigned char *out, stops s) {
  return run_groups<LE, STOP, true>(in, end, out, s);
}

// Converts up to `limit` plain characters at the cursor, no more than four
// bytes of room each allow, so that no character needs its own room test.
// Stops before the first character that is not plain; never converts part of
// one. Four characters go at a time with one validity branch, as run_groups
// describes. Returns the characters converted. A kernel's run of a block or
// two passes LONG false, which keeps every run short (see lane_consts).
template <bool LE, stopping STOP, bool LONG = true>
__attribute__((always_inline)) inline size_t run_plain(cursor &c, stops s,
                                                       size_t limit) {
  size_t fit = (c.inleft < c.outleft ? c.inleft : c.outleft) / ROOM_PAIR;
  fit = fit < limit ? fit : limit;
  const unsigned char *in = c.in;
  const unsigned char *const end = in + fit * CHAR_BYTES;
  unsigned char *out = c.out;
  reached r;
  if constexpr (LONG) {
    r = fit >= LONG_RUN ? run_long_groups<LE, STOP>(in, end, out, s)
                        : run_groups<LE, STOP, false>(in, end, out, s);
  } else {
    r = run_groups<LE, STOP, LONG>(in, end, out, s);
  }
  in = r.in;
  out = r.out;
  // The last few, and those in front of a character to leave.
  while (in != end) {
    const uint32_t v = load32<LE>(in);
    if (unplain<STOP>(v, s) != 0) {
      break;
    }
    out = put_last_char(out, v);
    in += CHAR_BYTES;
  }
  const size_t converted = static_cast<size_t>(in - c.in) / CHAR_BYTES;
  c.reach({in, out});
  return converted;
}

} // namespace icv::chars

#endif
