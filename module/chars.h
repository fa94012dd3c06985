// The module's character facts, shared by the scalar conversion and the
// vector kernels: how four input bytes become a value, which values convert,
// how a value above U+FFFF splits into two units, the restore letters, the
// byte-order marks, the working record of a conversion (the cursor), and the
// stores of units. The scalar run of plain characters is scalar_run.h.
//
// Everything here has the default target: the kernels include this header
// before their target regions, and the compilers inline it into them.
#ifndef ICV_MODULE_CHARS_H
#define ICV_MODULE_CHARS_H

#include <icv/icv.h>
#include <icv/text.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace icv::chars {

constexpr size_t CHAR_BYTES = ICV_CHAR_BYTES; // input bytes per character
constexpr size_t ROOM_BMP = 2;  // output bytes of a character up to U+FFFF
constexpr size_t ROOM_PAIR = 4; // output bytes of a character above U+FFFF

// ---- input

// Four input bytes as a value in byte order LE, whatever the host's: one load
// and at most one swap (clang does not merge the byte-wise form).
template <bool LE> inline uint32_t load32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (LE != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline uint32_t load32(uint32_t little_endian, const unsigned char *p) {
  return little_endian != 0 ? load32<true>(p) : load32<false>(p);
}

// ---- which values convert

constexpr uint32_t MAX_VALUE = ICV_MAX_VALUE;
constexpr uint32_t BMP_MAX = 0xFFFFu;

// Whether a value converts: at most U+10FFFF, not a surrogate, not U+FFFE or
// U+FFFF (one branch).
inline bool valid(uint32_t v) { return icv_illegal_value(v) == 0; }

// ---- the units of a value above U+FFFF

constexpr uint32_t HIGH_BASE = 0xD800u;
constexpr uint32_t HIGH_BIAS = HIGH_BASE - (0x10000u >> 10);
constexpr uint32_t LOW_BASE = 0xDC00u;
constexpr uint32_t LOW_BITS = 0x3FFu;
// Both units of split() in one word, made with one addition (the halves
// cannot carry into each other): low << 16 | high, as the x86 kernels build
// them, is PAIR_BIAS + ((v & LOW_BITS) << 16 | v >> 10); high << 16 | low, as
// the scalar run's words hold them, is PAIR_BIAS_HIGH_FIRST + ((v >> 10) << 16
// | (v & LOW_BITS)).
constexpr uint32_t PAIR_BIAS = LOW_BASE << 16 | HIGH_BIAS;
constexpr uint32_t PAIR_BIAS_HIGH_FIRST = HIGH_BIAS << 16 | LOW_BASE;

struct units {
  uint32_t high;
  uint32_t low;
};

inline units split(uint32_t v) {
  return {HIGH_BIAS + (v >> 10), LOW_BASE | (v & LOW_BITS)};
}

// ---- what a run leaves

constexpr uint32_t RESTORE_FLAGS =
    ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX;

// The characters a run leaves to the scalar step besides illegal values, a
// constant of each copy of the conversion: none (stopping::none); 'I' and 'N'
// under their restore flags, which may start a hex escape to restore
// (stopping::letters); or U+0000, where the text of a one-shot conversion ends
// (stopping::null).
enum class stopping { none, letters, null };

// The restore letters of stopping::letters. A disabled letter is U+FFFF,
// which never passes the validity test.
struct stops {
  uint32_t first;
  uint32_t second;

  bool has(uint32_t v) const {
    return (static_cast<uint32_t>(v == first) |
            static_cast<uint32_t>(v == second)) != 0;
  }
};

constexpr uint32_t NO_STOP = BMP_MAX;

inline stops stops_for(uint32_t flags) {
  return {(flags & ICV_FLAG_ILLEGAL_RESTORE_HEX) != 0 ? uint32_t{'I'} : NO_STOP,
          (flags & ICV_FLAG_NONIDENTICAL_RESTORE_HEX) != 0 ? uint32_t{'N'}
                                                           : NO_STOP};
}

// The letters of a copy: none, known at compile time, unless it stops at
// letters.
template <stopping STOP> inline stops stops_for(uint32_t flags) {
  if constexpr (STOP == stopping::letters) {
    return stops_for(flags);
  } else {
    return {NO_STOP, NO_STOP};
  }
}

// Whether a run converts the value as it stands.
inline bool plain(uint32_t v, stops s) { return valid(v) && !s.has(v); }

// Runs f.template operator()<LE, STOP>() for the byte order and, as STOP,
// whether a restore flag is set (letters or none): the variants are compiled
// with both as constants.
template <typename F>
__attribute__((always_inline)) inline auto with_variant(uint32_t little_endian,
                                                        uint32_t flags, F &&f) {
  // Statements rather than conditional expressions: a conditional of a class
  // type makes g++ keep a temporary of it on the stack.
  const bool restore = (flags & RESTORE_FLAGS) != 0;
  if (little_endian != 0) {
    if (restore) {
      return f.template operator()<true, stopping::letters>();
    }
    return f.template operator()<true, stopping::none>();
  }
  if (restore) {
    return f.template operator()<false, stopping::letters>();
  }
  return f.template operator()<false, stopping::none>();
}

// ---- the byte-order mark

constexpr uint32_t BOM_BIG = ICV_MARK_BIG_ENDIAN;
constexpr uint32_t BOM_LITTLE = ICV_MARK_LITTLE_ENDIAN;

// The byte order of a text that starts without a mark: the one compile-time
// difference between the big-endian module and its little-endian twin.
#if defined(ICV_DEFAULT_LITTLE_ENDIAN) && ICV_DEFAULT_LITTLE_ENDIAN
constexpr uint32_t DEFAULT_LITTLE_ENDIAN = 1;
#else
constexpr uint32_t DEFAULT_LITTLE_ENDIAN = 0;
#endif

// ---- the working record

// Where a run stopped: the first input byte and the first output byte it
// left. Returned in registers.
struct reached {
  const unsigned char *in;
  unsigned char *out;
};

// The caller's positions and counts, worked on as locals and stored back
// once, and the characters replaced so far.
struct cursor {
  const unsigned char *in;
  size_t inleft;
  unsigned char *out;
  size_t outleft;
  size_t replaced = 0;

  void advance(size_t consumed, size_t written) {
    in += consumed;
    inleft -= consumed;
    out += written;
    outleft -= written;
  }

  // Moves to where a run stopped.
  void reach(reached r) {
    advance(static_cast<size_t>(r.in - in), static_cast<size_t>(r.out - out));
  }
};

// ---- output

// Two output bytes from the low 16 bits of a word, most significant first.
inline void store_be16(unsigned char *p, uint32_t unit) {
  uint16_t u = static_cast<uint16_t>(unit);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  u = __builtin_bswap16(u);
#endif
  std::memcpy(p, &u, sizeof u);
}

// Four output bytes from a value, most significant first: one store.
inline void store_be32(unsigned char *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

} // namespace icv::chars

#endif
