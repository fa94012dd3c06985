// The stream conversion: the character reader, the byte-order mark at the
// start of a text, and the conversion loop, which runs a kernel family's
// pass and the scalar run over the plain characters and takes each character
// they leave with the full step (failure policies, hex escapes, the null
// that ends a one-shot conversion's text).
//
// Each kernel family compiles its own copy of the loop over its pass, so that
// a call goes one way: the family's front (block/entries.h), which is
// _icv_iconv, this loop, and the kernels it calls, each of which returns where
// it stopped. Everything here has the default target, as in chars.h: the kernel
// files include this header before their target regions.
#ifndef ICV_MODULE_STREAM_H
#define ICV_MODULE_STREAM_H

#include <icv/icv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "block/block.h"
#include "chars.h"
#include "scalar_run.h"

extern "C" {

// The character reader of the conversion loop and of the escape restorer.
// Each file that converts has a copy of its own (static), which its loops
// inline and whose address its restorer calls are given.
static inline int32_t _ucs_getc(int32_t little_endian,
                                const unsigned char **inptr, size_t inleft,
                                uint32_t *unit1, uint32_t *unit2) {
  if (inleft < icv::chars::CHAR_BYTES) {
    errno = EINVAL;
    *unit1 = 0;
    *unit2 = 0;
    return ICV_GETC_SHORT;
  }
  const uint32_t v =
      icv::chars::load32(static_cast<uint32_t>(little_endian), *inptr);
  if (__builtin_expect(!icv::chars::valid(v), 0)) {
    *unit1 = v;
    *unit2 = 0;
    return ICV_GETC_ILLEGAL;
  }
  if (v <= icv::chars::BMP_MAX) {
    *unit1 = v;
    *unit2 = 0;
    return ICV_GETC_OK;
  }
  const icv::chars::units u = icv::chars::split(v);
  *unit1 = u.high;
  *unit2 = u.low;
  return ICV_GETC_OK;
}

} // extern "C"

namespace icv::stream {

using chars::CHAR_BYTES;
using chars::cursor;
using chars::reached;
using chars::ROOM_BMP;
using chars::ROOM_PAIR;
using chars::stopping;
using chars::stops;

constexpr size_t ROOM_REPLACEMENT = ROOM_BMP; // U+FFFD
// Four "IL--XX" escapes, 12 bytes each.
constexpr size_t ROOM_HEX_ESCAPES = ICV_ILLEGAL_ESCAPES_BYTES;
// One escape in UTF-32, and its four marker characters.
constexpr size_t ESCAPE_INPUT = ICV_ESCAPE_CHARS * CHAR_BYTES;
constexpr size_t MARKER_INPUT = ICV_ESCAPE_MARKER_CHARS * CHAR_BYTES;

// The helpers that take the cursor of a stream call are all inlined into the
// loop (always: a call that sees its address keeps the cursor in memory), so
// that the compilers keep it in registers.

__attribute__((always_inline)) inline void put_unit(cursor &c, uint32_t unit) {
  chars::store_be16(c.out, unit);
  c.advance(0, 2);
}

__attribute__((always_inline)) inline void consume(cursor &c, size_t n) {
  c.advance(n, 0);
}

// U+FFFD in place of `n` bytes of bad input. Returns 0 or E2BIG.
__attribute__((always_inline)) inline int put_replacement(cursor &c, size_t n) {
  if (c.outleft < ROOM_REPLACEMENT) {
    return E2BIG;
  }
  put_unit(c, 0xFFFDu);
  consume(c, n);
  ++c.replaced;
  return 0;
}

// Four hex escapes, one per raw input byte in input order. Returns 0 or E2BIG.
__attribute__((always_inline)) inline int put_hex_escapes(cursor &c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (c.outleft < ROOM_HEX_ESCAPES) {
    return E2BIG;
  }
  for (size_t i = 0; i < CHAR_BYTES; ++i) {
    const unsigned b = c.in[i];
    put_unit(c, 'I');
    put_unit(c, 'L');
    put_unit(c, '-');
    put_unit(c, '-');
    put_unit(c, static_cast<unsigned char>(digits[b >> 4]));
    put_unit(c, static_cast<unsigned char>(digits[b & 0xFu]));
  }
  consume(c, CHAR_BYTES);
  return 0;
}

// The marker of a hex escape as four UTF-32 characters in each byte order.
constexpr unsigned char MARKER_IL_BE[MARKER_INPUT] = {
    0, 0, 0, 'I', 0, 0, 0, 'L', 0, 0, 0, '-', 0, 0, 0, '-'};
constexpr unsigned char MARKER_IL_LE[MARKER_INPUT] = {
    'I', 0, 0, 0, 'L', 0, 0, 0, '-', 0, 0, 0, '-', 0, 0, 0};
constexpr unsigned char MARKER_NI_BE[MARKER_INPUT] = {
    0, 0, 0, 'N', 0, 0, 0, 'I', 0, 0, 0, '-', 0, 0, 0, '-'};
constexpr unsigned char MARKER_NI_LE[MARKER_INPUT] = {
    'N', 0, 0, 0, 'I', 0, 0, 0, '-', 0, 0, 0, '-', 0, 0, 0};

enum class restore { declined, restored, failed };

// Restores the escape at the cursor if there is one; `letter` is the 'I' or
// 'N' just read. On failure errno holds the reason.
__attribute__((always_inline)) inline restore
restore_escape(cursor &c, uint32_t letter, uint32_t little_endian) {
  if (c.inleft < ESCAPE_INPUT) {
    return restore::declined;
  }
  const unsigned char *marker =
      letter == 'I' ? (little_endian ? MARKER_IL_LE : MARKER_IL_BE)
                    : (little_endian ? MARKER_NI_LE : MARKER_NI_BE);
  if (std::memcmp(c.in, marker, MARKER_INPUT) != 0) {
    return restore::declined;
  }
  if (c.outleft == 0) {
    errno = E2BIG;
    return restore::failed;
  }
  const unsigned char *in = c.in;
  unsigned char *out = c.out;
  switch (_icv_ucs_restore_hex(_ucs_getc, &in, c.inleft, &out, c.outleft,
                               static_cast<int32_t>(CHAR_BYTES),
                               static_cast<int32_t>(little_endian))) {
  case 1:
    c.reach({in, out});
    return restore::restored;
  case 0:
    return restore::declined;
  default:
    return restore::failed;
  }
}

// ---- a call's positions

inline cursor cursor_at(char **inbuf, size_t *inbytesleft, char **outbuf,
                        size_t *outbytesleft) {
  return {reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft,
          reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
}

// Stores where the cursor stopped in the caller's positions and returns as
// _icv_iconv does for `err`, the errno value of a failure or 0.
__attribute__((always_inline)) inline size_t
finish(const cursor &c, int err, char **inbuf, size_t *inbytesleft,
       char **outbuf, size_t *outbytesleft) {
  *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(c.in));
  *inbytesleft = c.inleft;
  *outbuf = reinterpret_cast<char *>(c.out);
  *outbytesleft = c.outleft;
  if (err != 0) {
    errno = err;
    return static_cast<size_t>(-1);
  }
  return c.replaced;
}

// ---- the start of a text

// What examine_bom returns for a text that starts with less than a
// character.
constexpr size_t SHORT_START = SIZE_MAX;

// Examines the first character of a text, at the first call after an open or
// a reset, for a byte-order mark, and records the text's byte order in the
// handle. Returns the input bytes the mark takes, 4 or 0, or SHORT_START for
// a call of less than a character, which leaves the handle as it is.
__attribute__((always_inline)) inline size_t
examine_bom(icv_state *cd, const unsigned char *in, size_t inleft) {
  if (__builtin_expect(inleft < CHAR_BYTES, 0)) {
    return SHORT_START;
  }
  const uint32_t v = chars::load32<false>(in);
  size_t skip = 0;
  if (v == chars::BOM_BIG) {
    cd->little_endian = 0;
    skip = CHAR_BYTES;
  } else if (v == chars::BOM_LITTLE) {
    cd->little_endian = 1;
    skip = CHAR_BYTES;
  } else {
    cd->little_endian = chars::DEFAULT_LITTLE_ENDIAN;
  }
  cd->bom_examined = 1;
  return skip;
}

// The end of a call that starts a text with less than a character: with no
// input, nothing; otherwise U+FFFD in place of its bytes where the flags ask
// for replacement, or EINVAL. Returns 0 or the errno value to fail with.
__attribute__((always_inline)) inline int end_short_start(icv_state *cd,
                                                          cursor &c) {
  if (c.inleft == 0) {
    return 0;
  }
  if (cd->flags & ICV_FLAG_REPLACE_INVALID) {
    return put_replacement(c, c.inleft);
  }
  return EINVAL;
}

// The same on the caller's positions, as the front of a call ends such a
// call; returns as _icv_iconv does.
__attribute__((noinline, cold)) inline size_t
short_start_call(icv_state *cd, char **inbuf, size_t *inbytesleft,
                 char **outbuf, size_t *outbytesleft) {
  cursor c = cursor_at(inbuf, inbytesleft, outbuf, outbytesleft);
  const int err = end_short_start(cd, c);
  return finish(c, err, inbuf, inbytesleft, outbuf, outbytesleft);
}

// ---- the conversion loop

// What a loop without a kernel runs in front of the scalar run: nothing.
struct no_kernel {
  template <bool LE, stopping STOP>
  static reached run(const unsigned char *in, size_t, unsigned char *out,
                     size_t, stops) {
    return {in, out};
  }
};

// The conversion loop, for a kernel family's pass, one byte order and what
// it stops at (the restore letters, or the null that ends a one-shot
// conversion's text): all three are constants of each of its copies. Each
// iteration runs the pass and the scalar run over the plain characters, then
// takes one character that they left with the full step. Returns 0 or the
// errno value of the failure; a copy that stops at the null returns 0 in
// front of it.
template <class Pass, bool LE, stopping STOP>
__attribute__((always_inline)) inline int convert_text(cursor &c,
                                                       uint32_t flags) {
  const stops s = chars::stops_for<STOP>(flags);
  while (c.inleft != 0) {
    // The pass starts only at a plain character: text with many illegal
    // values comes here after every one of them.
    if (block::KERNEL_RUNS && c.inleft >= CHAR_BYTES &&
        chars::unplain<STOP>(chars::load32<LE>(c.in), s) == 0) {
      c.reach(
          Pass::template run<LE, STOP>(c.in, c.inleft, c.out, c.outleft, s));
    }
    chars::run_plain<LE, STOP, !block::KERNEL_RUNS>(c, s, SIZE_MAX);
    if (c.inleft == 0) {
      break;
    }
    uint32_t u1;
    uint32_t u2;
    const int32_t r = _ucs_getc(LE, &c.in, c.inleft, &u1, &u2);
    if (__builtin_expect(r == ICV_GETC_OK, 1)) {
      if (STOP == stopping::null && u1 == 0) {
        // The end of a one-shot conversion's text: the null is left unread.
        return 0;
      }
      if (STOP == stopping::letters && __builtin_expect(s.has(u1), 0)) {
        const restore rr = restore_escape(c, u1, LE);
        if (rr == restore::restored) {
          continue;
        }
        if (rr == restore::failed) {
          return errno;
        }
      }
      if (c.outleft < (u2 == 0 ? ROOM_BMP : ROOM_PAIR)) {
        return E2BIG;
      }
      put_unit(c, u1);
      if (u2 != 0) {
        put_unit(c, u2);
      }
      consume(c, CHAR_BYTES);
    } else if (r == ICV_GETC_SHORT) {
      if ((flags & ICV_FLAG_REPLACE_INVALID) == 0) {
        return EINVAL;
      }
      const int e = put_replacement(c, c.inleft);
      if (e != 0) {
        return e;
      }
    } else {
      int e = EILSEQ;
      if (flags & ICV_FLAG_ILLEGAL_DISCARD) {
        consume(c, CHAR_BYTES);
        e = 0;
      } else if (flags & ICV_FLAG_ILLEGAL_REPLACE_HEX) {
        e = put_hex_escapes(c);
      } else if (flags & ICV_FLAG_REPLACE_INVALID) {
        e = put_replacement(c, CHAR_BYTES);
      }
      if (e != 0) {
        return e;
      }
    }
  }
  return 0;
}

// The rest of a stream call from the caller's positions on, where the front
// of the call leaves it, with the mark examined and the variant chosen:
// converts until the input is used up or a failure, and stores the positions
// where it stopped. Returns as _icv_iconv does. Not inlined, so that the
// front's runs keep their registers to themselves.
template <class Pass, bool LE, stopping STOP>
__attribute__((noinline)) size_t
convert_rest(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
             size_t *outbytesleft) noexcept {
  cursor c = cursor_at(inbuf, inbytesleft, outbuf, outbytesleft);
  const int err = convert_text<Pass, LE, STOP>(c, cd->flags);
  return finish(c, err, inbuf, inbytesleft, outbuf, outbytesleft);
}

// A whole stream call of a build without kernels, which has no front:
// examines the mark when it is due, then converts the rest in the handle's
// variant; TO_NULL, for the text of a one-shot conversion, which ends at its
// first null character, converts the text in front of it and leaves it
// unread.
template <bool TO_NULL>
size_t convert_call(icv_state *cd, char **inbuf, size_t *inbytesleft,
                    char **outbuf, size_t *outbytesleft) noexcept {
  cursor c = cursor_at(inbuf, inbytesleft, outbuf, outbytesleft);
  const uint32_t flags = cd->flags;
  int err = -1;
  if (cd->bom_examined == 0) {
    const size_t skip = examine_bom(cd, c.in, c.inleft);
    if (skip == SHORT_START) {
      err = end_short_start(cd, c);
    } else {
      consume(c, skip);
    }
  }
  if (err < 0) {
    if constexpr (TO_NULL) {
      err = cd->little_endian != 0
                ? convert_text<no_kernel, true, stopping::null>(c, flags)
                : convert_text<no_kernel, false, stopping::null>(c, flags);
    } else {
      // Each variant's loop inlined here, where the cursor stays in
      // registers, rather than in a function of its own that takes its
      // address.
      err = chars::with_variant(
          cd->little_endian,
          flags, [&]<bool LE, stopping STOP>() __attribute__((always_inline)) {
            return convert_text<no_kernel, LE, STOP>(c, flags);
          });
    }
  }
  return finish(c, err, inbuf, inbytesleft, outbuf, outbytesleft);
}

} // namespace icv::stream

#endif
