// NEON kernel, the aarch64 baseline (chosen at compile time): blocks of 16
// BMP characters (64 input bytes), tested two at a time, and a step for
// blocks of 16 characters of any plain kind once supplementary characters
// turn up.
//
// A block is loaded with one de-interleaving load into four byte planes, one
// for each byte of the characters' values (top, mid, hi, lo from the most
// significant down), so that one body serves both byte orders: only which
// loaded plane is which depends on the order. A BMP character's UTF-16BE
// form is its hi and lo bytes, which an interleaving store writes out.

#include "block.h"
#include "stream.h"

#if defined(ICV_BLOCK_NEON)

#include <arm_neon.h>

#include "pack_picks.h"
#include "steer.h"

#include "entries.h"

namespace icv::block::neon {

using chars::cursor;
using chars::stops;

constexpr size_t BLOCK_CHARS = 16;
constexpr size_t BLOCK_IN = BLOCK_CHARS * chars::CHAR_BYTES;
constexpr size_t BLOCK_BMP_OUT = BLOCK_CHARS * chars::ROOM_BMP;
constexpr size_t BLOCK_ROOM = BLOCK_CHARS * chars::ROOM_PAIR;

// The bytes of 16 character values, one plane a byte position.
struct planes {
  uint8x16_t top; // bits 24-31
  uint8x16_t mid; // bits 16-23
  uint8x16_t hi;  // bits 8-15
  uint8x16_t lo;  // bits 0-7
};

template <bool LE> inline planes load(const unsigned char *p) {
  const uint8x16x4_t b = vld4q_u8(p);
  if constexpr (LE) {
    return {b.val[3], b.val[2], b.val[1], b.val[0]};
  } else {
    return {b.val[0], b.val[1], b.val[2], b.val[3]};
  }
}

inline bool any_lane(uint8x16_t v) {
  return vmaxvq_u32(vreinterpretq_u32_u8(v)) != 0;
}

// The constants of the tests below, as byte planes, built once per run: the
// stops, and the bytes the tests compare with, in registers (which the loops
// would otherwise rebuild on every pass).
struct stop_planes {
  uint8x16_t hi[2];
  uint8x16_t lo[2];
  uint8x16_t sur_mask; // 0xF8
  uint8x16_t sur_bits; // 0xD8, also the top bits of a high surrogate
  uint8x16_t one;
  uint8x16_t all; // 0xFF
  uint8x16_t max_mid;
  explicit stop_planes(stops s)
      : hi{vdupq_n_u8(static_cast<uint8_t>(s.first >> 8)),
           vdupq_n_u8(static_cast<uint8_t>(s.second >> 8))},
        lo{vdupq_n_u8(static_cast<uint8_t>(s.first)),
           vdupq_n_u8(static_cast<uint8_t>(s.second))},
        sur_mask(steer::in_vector_register(vdupq_n_u8(0xF8))),
        sur_bits(steer::in_vector_register(
            vdupq_n_u8(static_cast<uint8_t>(chars::HIGH_BASE >> 8)))),
        one(steer::in_vector_register(vdupq_n_u8(1))),
        all(steer::in_vector_register(vdupq_n_u8(0xFF))),
        max_mid(steer::in_vector_register(vdupq_n_u8(0x10))) {}
};

// Lanes whose hi and lo bytes are those of a BMP value that a run must leave:
// a surrogate, U+FFFE or U+FFFF, or a stop (the null: both zero). Whether the
// upper bytes are zero is the caller's test.
template <stopping STOP>
inline uint8x16_t bad_low(const planes &p, const stop_planes &s) {
  const uint8x16_t surrogate = vceqq_u8(vandq_u8(p.hi, s.sur_mask), s.sur_bits);
  // hi 0xFF and lo 0xFE or 0xFF.
  const uint8x16_t nonchar =
      vceqq_u8(vandq_u8(p.hi, vorrq_u8(p.lo, s.one)), s.all);
  uint8x16_t bad = vorrq_u8(surrogate, nonchar);
  if constexpr (STOP == stopping::letters) {
    for (int i = 0; i < 2; ++i) {
      bad = vorrq_u8(
          bad, vandq_u8(vceqq_u8(p.hi, s.hi[i]), vceqq_u8(p.lo, s.lo[i])));
    }
  } else if constexpr (STOP == stopping::null) {
    bad = vorrq_u8(bad, vceqzq_u8(vorrq_u8(p.hi, p.lo)));
  }
  return bad;
}

// The UTF-16BE units of 16 BMP characters: their hi and lo bytes,
// interleaved.
inline void store_bmp(unsigned char *out, const planes &p) {
  const uint8x16x2_t units = {{p.hi, p.lo}};
  vst2q_u8(out, units);
}

// Whether all 32 characters of two blocks are plain BMP characters.
template <stopping STOP>
inline bool all_bmp(const planes &a, const planes &b, const stop_planes &s) {
  const uint8x16_t upper =
      vorrq_u8(vorrq_u8(a.top, a.mid), vorrq_u8(b.top, b.mid));
  return !any_lane(
      vorrq_u8(upper, vorrq_u8(bad_low<STOP>(a, s), bad_low<STOP>(b, s))));
}

// Whether all 16 characters are plain; `supp` gets the lanes of the
// supplementary ones.
template <stopping STOP>
inline bool all_plain(const planes &p, const stop_planes &s, uint8x16_t &supp) {
  supp = vtstq_u8(p.mid, p.mid);
  const uint8x16_t beyond = vcgtq_u8(p.mid, s.max_mid);
  const uint8x16_t bmp_bad = vbicq_u8(bad_low<STOP>(p, s), supp);
  return !any_lane(vorrq_u8(vorrq_u8(p.top, beyond), bmp_bad));
}

// The first `n` bytes of `v`, 8 to 16 and even, stored exactly (the output
// need not be aligned: words go out through memcpy).
inline void store_exact(unsigned char *p, uint8x16_t v, size_t n) {
  vst1_u8(p, vget_low_u8(v));
  uint64_t rest = vgetq_lane_u64(vreinterpretq_u64_u8(v), 1);
  p += 8;
  n -= 8;
  if ((n & 8) != 0) {
    std::memcpy(p, &rest, 8);
    return;
  }
  if ((n & 4) != 0) {
    const uint32_t w = static_cast<uint32_t>(rest);
    std::memcpy(p, &w, 4);
    rest >>= 32;
    p += 4;
  }
  if ((n & 2) != 0) {
    const uint16_t w = static_cast<uint16_t>(rest);
    std::memcpy(p, &w, 2);
  }
}

// Blocks of 16 characters after which the mixed step, having met no
// supplementary character in them, hands back to the BMP loop.
constexpr unsigned BMP_AGAIN = 4;

// Blocks of 16 characters of any plain kind. Each character gets four
// candidate bytes: a BMP character its hi and lo bytes first, a
// supplementary character the bytes of its high and low surrogates. A byte
// shuffle from a table then packs each group of four characters (8 to 16
// bytes). Each group goes out with a 16-byte store whose bytes past its own
// output the next store overwrites; a block's last group is stored whole
// only when the next block is known to be converted too, and exactly
// otherwise. Returns whether the run of blocks ended for lack of
// supplementary characters, when the BMP loop is faster again.
template <bool LE, stopping STOP>
__attribute__((always_inline)) inline bool mixed(cursor &r,
                                                 const stop_planes &s) {
  if (r.inleft < BLOCK_IN || r.outleft < BLOCK_ROOM) {
    return false;
  }
  // The positions and counts as locals, which the stores cannot alias: g++
  // otherwise keeps the cursor in memory across the loop.
  cursor c = r;
  // Weights that sum each four supplementary lanes into a 4-bit index. These
  // constants too are kept in registers.
  const uint8x16_t weights = steer::in_vector_register(
      uint8x16_t{1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8});
  const uint8x16_t three = steer::in_vector_register(vdupq_n_u8(3));
  const uint8x16_t low_base = steer::in_vector_register(
      vdupq_n_u8(static_cast<uint8_t>(chars::LOW_BASE >> 8)));
  planes p = load<LE>(c.in);
  uint8x16_t supp;
  bool valid = all_plain<STOP>(p, s, supp);
  unsigned bmp_blocks = 0;
  while (valid) {
    const uint8x16_t w = vandq_u8(supp, weights);
    const uint8x16_t sums = vpaddq_u8(w, w);
    const uint32_t m =
        vgetq_lane_u32(vreinterpretq_u32_u8(vpaddq_u8(sums, sums)), 0);
    if (m == 0) {
      store_bmp(c.out, p);
      c.advance(BLOCK_IN, BLOCK_BMP_OUT);
      if (++bmp_blocks == BMP_AGAIN) {
        r = c;
        return true;
      }
      valid = c.inleft >= BLOCK_IN && c.outleft >= BLOCK_ROOM;
      if (valid) {
        p = load<LE>(c.in);
        valid = all_plain<STOP>(p, s, supp);
      }
      continue;
    }
    bmp_blocks = 0;
    // chars::split on byte planes: for a supplementary value v with u =
    // v - 0x10000 = (mid - 1) << 16 | hi << 8 | lo, its units are HIGH_BASE
    // | u >> 10 and LOW_BASE | (u & LOW_BITS).
    const uint8x16_t m1 = vsubq_u8(p.mid, s.one);
    const uint8x16_t high1 = vorrq_u8(vshrq_n_u8(m1, 2), s.sur_bits);
    const uint8x16_t high0 = vsriq_n_u8(vshlq_n_u8(m1, 6), p.hi, 2);
    const uint8x16_t low1 = vorrq_u8(vandq_u8(p.hi, three), low_base);
    // Four candidate bytes a character, in order: two zips of the planes
    // pair the bytes of each unit, two more the units of each character.
    const uint8x16_t first = vbslq_u8(supp, high1, p.hi);
    const uint8x16_t second = vbslq_u8(supp, high0, p.lo);
    const uint16x8_t unit0[2] = {
        vreinterpretq_u16_u8(vzip1q_u8(first, second)),
        vreinterpretq_u16_u8(vzip2q_u8(first, second))};
    const uint16x8_t unit1[2] = {vreinterpretq_u16_u8(vzip1q_u8(low1, p.lo)),
                                 vreinterpretq_u16_u8(vzip2q_u8(low1, p.lo))};
    uint8x16_t candidates[4];
    for (unsigned h = 0; h < 2; ++h) {
      candidates[2 * h] = vreinterpretq_u8_u16(vzip1q_u16(unit0[h], unit1[h]));
      candidates[2 * h + 1] =
          vreinterpretq_u8_u16(vzip2q_u16(unit0[h], unit1[h]));
    }
    unsigned char *o = c.out;
    for (unsigned g = 0; g < 3; ++g) {
      const unsigned k = m >> (8 * g) & 15u;
      vst1q_u8(o, vqtbl1q_u8(candidates[g], vld1q_u8(PACK_PICKS.bytes[k])));
      o += PACK_PICKS.size[k];
    }
    const unsigned k = m >> 24;
    const uint8x16_t last =
        vqtbl1q_u8(candidates[3], vld1q_u8(PACK_PICKS.bytes[k]));
    const size_t last_size = PACK_PICKS.size[k];
    const size_t written = static_cast<size_t>(o - c.out) + last_size;
    valid = c.inleft >= 2 * BLOCK_IN && c.outleft >= written + BLOCK_ROOM;
    if (valid) {
      p = load<LE>(c.in + BLOCK_IN);
      valid = all_plain<STOP>(p, s, supp);
    }
    if (valid) {
      vst1q_u8(o, last);
    } else {
      store_exact(o, last, last_size);
    }
    c.advance(BLOCK_IN, written);
  }
  r = c;
  return false;
}

struct kernel {
  template <bool LE, stopping STOP>
  __attribute__((always_inline)) static reached run(cursor r, stops st) {
    const stop_planes s(st);
    for (;;) {
      // Two blocks a test; a block the pair leaves goes to the mixed step,
      // which takes a BMP block whole too.
      const unsigned char *in = r.in;
      unsigned char *out = r.out;
      const size_t in_pairs = r.inleft / (2 * BLOCK_IN);
      const size_t out_pairs = r.outleft / (2 * BLOCK_BMP_OUT);
      for (size_t pairs = in_pairs < out_pairs ? in_pairs : out_pairs;
           pairs != 0; --pairs) {
        const planes a = load<LE>(in);
        const planes b = load<LE>(in + BLOCK_IN);
        if (!all_bmp<STOP>(a, b, s)) {
          break;
        }
        store_bmp(out, a);
        store_bmp(out + BLOCK_BMP_OUT, b);
        in += 2 * BLOCK_IN;
        out += 2 * BLOCK_BMP_OUT;
      }
      r.reach({in, out});
      if (mixed<LE, STOP>(r, s)) {
        continue;
      }
      if (chars::run_plain<LE, STOP, false>(r, st, BLOCK_CHARS) !=
              BLOCK_CHARS ||
          r.inleft < chars::CHAR_BYTES) {
        return {r.in, r.out};
      }
    }
  }
};

} // namespace icv::block::neon

template struct icv::block::entries<icv::block::neon::kernel>;

#endif
