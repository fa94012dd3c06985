// The scalar run of plain characters: the one that converts what the vector
// kernels leave of a run (a tail shorter than a block, or the characters in
// front of one to leave), and every run where no kernel runs. It tests four
// characters at a time as the 16-bit lanes of a word.
//
// Everything here has the default target, as in chars.h: the kernels include
// it before their target regions, and the compilers inline it into them.
#ifndef ICV_MODULE_SCALAR_RUN_H
#define ICV_MODULE_SCALAR_RUN_H

#include "chars.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// A condition whose outcome the branch predictor cannot learn, such as
// whether a character of mixed text is supplementary: clang then selects
// rather than branches.
inline bool unpredictable(bool c) {
  return __builtin_expect_with_probability(c, true, 0.5);
}

// a where c holds, else b, chosen as unpredictable() describes. g++ 12
// branches on such a condition all the same, and in mixed text mispredicts
// one of those branches in about every ten characters: it gets mask
// arithmetic instead.
inline uint32_t select(bool c, uint32_t a, uint32_t b) {
#if defined(__clang__)
  return unpredictable(c) ? a : b;
#else
  const uint32_t mask = 0u - static_cast<uint32_t>(c);
  return (a & mask) | (b & ~mask);
#endif
}

// Stores the units of a valid character at p and returns their end. The
// supplementary form is chosen by select(), with one store of four bytes of
// which a BMP character's two are kept: the room of a run allows four per
// character, and the next character's units overwrite the two others.
inline unsigned char *put_char(unsigned char *p, uint32_t v) {
  const uint32_t supp = static_cast<uint32_t>(v > BMP_MAX);
  const uint32_t pair =
      (HIGH_BIAS + (v >> 10)) << 16 | LOW_BASE | (v & LOW_BITS);
  store_be32(p, select(supp != 0, pair, v << 16));
  return p + ROOM_BMP + 2 * size_t{supp};
}

// The same for the last character of a run, which writes nothing past its
// units: a BMP character's unit is stored twice at p, a supplementary
// character's units at p and p + 2.
inline unsigned char *put_last_char(unsigned char *p, uint32_t v) {
  const uint32_t supp = static_cast<uint32_t>(v > BMP_MAX);
  const units u = split(v);
  store_be16(p, select(supp != 0, u.high, v));
  store_be16(p + 2 * size_t{supp}, select(supp != 0, u.low, v));
  return p + ROOM_BMP + 2 * size_t{supp};
}

// Eight output bytes, most significant first: one store.
inline void store_be64(unsigned char *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

// ---- four BMP characters in a word
//
// The scalar run tests four BMP characters at a time as the 16-bit lanes of
// their units in a 64-bit word, the first character in the top lane.

constexpr uint64_t LANES_1 = 0x0001000100010001u;

constexpr uint64_t lanes(uint32_t unit) { return LANES_1 * unit; }

// Eight input bytes, two characters in byte order LE, as one word with the
// first character in the upper half.
template <bool LE> inline uint64_t load_pair(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (LE != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) {
    w = __builtin_bswap64(w);
  }
  if constexpr (LE) {
    w = w << 32 | w >> 32;
  }
  return w;
}

// The units of two BMP characters from their word, the first in the upper
// half.
inline uint64_t bmp_units(uint64_t pair) {
  return static_cast<uint32_t>(pair | pair >> 16);
}

// The constants of the unit tests, made once per run. In a long run g++
// otherwise rebuilds each 64-bit constant in every pass (a 10-byte move on
// x86-64, up to four instructions elsewhere), so its record for a long run
// (LONG) holds them as values that an empty asm statement has put in
// registers; for a run of a block or two, plain constants cost less. clang
// keeps such constants in registers by itself, and values hidden from it this
// way stop it from vectorizing the tests: its record holds them as
// compile-time constants.
#if defined(__clang__)
struct unit_consts {
  static constexpr uint64_t ones = LANES_1;
  static constexpr uint64_t tops = lanes(0x8000u);
  static constexpr uint64_t sur_mask = lanes(0xF800u);
  static constexpr uint64_t sur_bits = lanes(0xD800u);
  static constexpr uint64_t nonchar = lanes(0xFFFEu);
};

template <bool LONG> inline unit_consts make_unit_consts() { return {}; }
#else
struct unit_consts {
  uint64_t ones;     // LANES_1
  uint64_t tops;     // the top bit of each lane
  uint64_t sur_mask; // 0xF800 in each lane
  uint64_t sur_bits; // 0xD800
  uint64_t nonchar;  // 0xFFFE
};

template <bool LONG> inline uint64_t in_register(uint64_t v) {
  if constexpr (LONG) {
    __asm__("" : "+r"(v));
  }
  return v;
}

template <bool LONG> inline unit_consts make_unit_consts() {
  return {in_register<LONG>(LANES_1), in_register<LONG>(lanes(0x8000u)),
          in_register<LONG>(lanes(0xF800u)), in_register<LONG>(lanes(0xD800u)),
          in_register<LONG>(lanes(0xFFFEu))};
}
#endif

// Nonzero when a lane is zero. Exact for any word: a borrow that crosses into
// a higher lane comes only from a lower lane that is zero.
inline uint64_t zero_lanes(uint64_t w, const unit_consts &k) {
  return (w - k.ones) & ~w & k.tops;
}

// Nonzero when a unit of four BMP characters is one a run must leave: a
// surrogate, U+FFFE or U+FFFF, or a character the copy stops at.
template <stopping STOP>
inline uint64_t unplain_units(uint64_t u, stops s, const unit_consts &k) {
  uint64_t bad = zero_lanes((u & k.sur_mask) ^ k.sur_bits, k) |
                 zero_lanes(~u & k.nonchar, k);
  if constexpr (STOP == stopping::letters) {
    bad |=
        zero_lanes(u ^ lanes(s.first), k) | zero_lanes(u ^ lanes(s.second), k);
  } else if constexpr (STOP == stopping::null) {
    bad |= zero_lanes(u, k);
  }
  return bad;
}

// ---- two supplementary characters in a word
//
// Groups of supplementary characters only, the common case of text outside
// the BMP, are tested and converted two at a time as the 32-bit lanes of a
// word, the first character in the upper lane.

constexpr uint64_t PAIR_LANES_1 = 0x0000000100000001u;

inline uint64_t pair_lanes(uint32_t v) { return PAIR_LANES_1 * v; }

// The upper 16 bits of each lane, in its lower half.
inline uint64_t upper_halves(uint64_t w) {
  return (w >> 16) & pair_lanes(0xFFFFu);
}

// Nonzero unless both characters of the word are supplementary and valid:
// an upper half from 0x01 to 0x10 (a surrogate or U+FFFE cannot be one).
inline uint64_t not_supp_pair(uint64_t w) {
  const uint64_t upper = upper_halves(w);
  // Zero upper halves borrow into bit 16 of their lane, those above 0x10
  // carry into it.
  return ((upper - PAIR_LANES_1) | (upper + pair_lanes(0xFFEFu))) &
         pair_lanes(0x10000u);
}

// The units of the two supplementary characters of a word, most significant
// first (chars::PAIR_BIAS, lane by lane).
inline uint64_t supp_pair_units(uint64_t w) {
  return ((((w >> 10) & pair_lanes(0x7FFu)) + pair_lanes(HIGH_BIAS)) << 16) |
         pair_lanes(LOW_BASE) | (w & pair_lanes(LOW_BITS));
}

// Converts groups of four plain characters from `in` while a whole group is
// left before `end`, as run_plain describes; returns where it stopped.
template <bool LE, stopping STOP, bool LONG>
__attribute__((always_inline)) inline reached
run_groups(const unsigned char *in, const unsigned char *end,
           unsigned char *out, stops s) {
  const unit_consts k = make_unit_consts<LONG>();
  while (end - in >= static_cast<ptrdiff_t>(4 * CHAR_BYTES)) {
    const uint64_t w01 = load_pair<LE>(in);
    const uint64_t w23 = load_pair<LE>(in + 2 * CHAR_BYTES);
    if (((w01 | w23) & pair_lanes(0xFFFF0000u)) == 0) {
      const uint64_t u = bmp_units(w01) << 32 | bmp_units(w23);
      if (__builtin_expect(unplain_units<STOP>(u, s, k) != 0, 0)) {
        break;
      }
      store_be64(out, u);
      out += 4 * ROOM_BMP;
    } else if ((not_supp_pair(w01) | not_supp_pair(w23)) == 0) {
      store_be64(out, supp_pair_units(w01));
      store_be64(out + 8, supp_pair_units(w23));
      out += 4 * ROOM_PAIR;
    } else {
      const uint32_t v0 = static_cast<uint32_t>(w01 >> 32);
      const uint32_t v1 = static_cast<uint32_t>(w01);
      const uint32_t v2 = static_cast<uint32_t>(w23 >> 32);
      const uint32_t v3 = static_cast<uint32_t>(w23);
      if ((unplain<STOP>(v0, s) | unplain<STOP>(v1, s) | unplain<STOP>(v2, s) |
           unplain<STOP>(v3, s)) != 0) {
        break;
      }
      out = put_char(out, v0);
      out = put_char(out, v1);
      out = put_char(out, v2);
      out = put_last_char(out, v3);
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
// clang's code for the loop is as fast inline (its constants need no
// registers of their own), and slower in a function of its own.
#if defined(__clang__)
constexpr bool OWN_LONG_RUNS = false;
#else
constexpr bool OWN_LONG_RUNS = true;
#endif

template <bool LE, stopping STOP>
__attribute__((noinline)) reached run_long_groups(const unsigned char *in,
                                                  const unsigned char *end,
                                                  unsigned char *out, stops s) {
  return run_groups<LE, STOP, true>(in, end, out, s);
}

// Converts up to `limit` plain characters at the cursor, no more than four
// bytes of room each allow, so that no character needs its own room test.
// Stops before the first character that is not plain; never converts part of
// one. Four characters go at a time with one validity branch: four BMP
// characters, the common case, tested and stored as one word of their units,
// others each with their stores chosen by select(). Returns
// the characters converted. A kernel's run of a block or two passes LONG false,
// which keeps every run short (see unit_consts).
template <bool LE, stopping STOP, bool LONG = true>
__attribute__((always_inline)) inline size_t run_plain(cursor &c, stops s,
                                                       size_t limit) {
  size_t fit = (c.inleft < c.outleft ? c.inleft : c.outleft) / ROOM_PAIR;
  fit = fit < limit ? fit : limit;
  const unsigned char *in = c.in;
  const unsigned char *const end = in + fit * CHAR_BYTES;
  unsigned char *out = c.out;
  reached r;
  if constexpr (LONG && OWN_LONG_RUNS) {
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
