// UTF-32 (in the module's default byte order unless a byte-order mark starts
// the text) to UTF-16BE: handle creation, the character reader, the stream
// conversion and the module's thin control and one-shot entry points. The
// default order is big-endian, or little-endian where the build defines
// ICV_DEFAULT_LITTLE_ENDIAN as 1; either mark is consumed and sets the order
// of the rest of the text.
//
// A stream call goes from _icv_iconv to the front of the kernel family chosen
// at load (block/entries.h), which runs the family's light run on the
// caller's positions, then its full run on what that leaves, and hands what
// remains to convert_stream here, which converts the rest with the scalar
// step between kernel passes. Each stage stores the positions where it
// stopped and hands on as a tail call. The front is compiled with each
// family's instruction set so that its runs are inlined into it.

#include <icv/icv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "block/block.h"
#include "block/entries.h"
#include "chars.h"
#include "oneshot.h"
#include "scalar_run.h"

namespace {

using icv::chars::CHAR_BYTES;
using icv::chars::cursor;
using icv::chars::ROOM_BMP;
using icv::chars::ROOM_PAIR;
using icv::chars::stopping;
using icv::chars::stops;

// Capability word passed to the control helper: transliteration refused.
constexpr uint32_t CAPABILITY_WORD = ICV_CAP_NO_TRANSLITERATE;
// Zero bytes in one null character of UTF-32: a whole character.
constexpr int32_t NULL_WIDTH = static_cast<int32_t>(CHAR_BYTES);

constexpr size_t ROOM_REPLACEMENT = ROOM_BMP; // U+FFFD
// Four "IL--XX" escapes, 12 bytes each.
constexpr size_t ROOM_HEX_ESCAPES = ICV_ILLEGAL_ESCAPES_BYTES;
// One escape in UTF-32, and its four marker characters.
constexpr size_t ESCAPE_INPUT = ICV_ESCAPE_CHARS * CHAR_BYTES;
constexpr size_t MARKER_INPUT = ICV_ESCAPE_MARKER_CHARS * CHAR_BYTES;

} // namespace

extern "C" {

const int32_t _lib_version = ICV_INTERFACE_VERSION;

// The character reader of the scalar step and of the escape restorer.
static int32_t _ucs_getc(int32_t little_endian, const unsigned char **inptr,
                         size_t inleft, uint32_t *unit1, uint32_t *unit2) {
  if (inleft < CHAR_BYTES) {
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

namespace {

// The helpers that take the cursor of a stream call are all inlined into the
// loop, so that no call sees its address and the compilers keep it in
// registers.

inline void put_unit(cursor &c, uint32_t unit) {
  icv::chars::store_be16(c.out, unit);
  c.advance(0, 2);
}

inline void consume(cursor &c, size_t n) { c.advance(n, 0); }

// U+FFFD in place of `n` bytes of bad input. Returns 0 or E2BIG.
inline int put_replacement(cursor &c, size_t n) {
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

// Examines the first four bytes of a text for a byte-order mark. Returns
// -1 when the examination is done and conversion goes on, otherwise the
// errno value to fail with, or 0 to end the call successfully now.
__attribute__((always_inline)) inline int examine_bom(icv_state *cd,
                                                      cursor &c) {
  if (c.inleft == 0) {
    return 0;
  }
  if (c.inleft < CHAR_BYTES) {
    if (cd->flags & ICV_FLAG_REPLACE_INVALID) {
      return put_replacement(c, c.inleft);
    }
    return EINVAL;
  }
  consume(c, icv::chars::examine_mark(cd, c.in));
  return -1;
}

// The conversion loop, for one byte order and what it stops at (the restore
// letters, or the null that ends a one-shot conversion's text): both are
// constants in each of its copies. Each pass runs the vector kernel and the
// scalar run over the plain characters, then takes one character that they
// left with the full step. Returns 0 or the errno value of the failure; a
// copy that stops at the null returns 0 in front of it.
template <bool LE, stopping STOP>
__attribute__((always_inline)) inline int convert_text(cursor &c,
                                                       uint32_t flags) {
  const stops s = icv::chars::stops_for<STOP>(flags);
  while (c.inleft != 0) {
    if constexpr (STOP == stopping::null) {
      c.reach(
          icv::block::convert_to_null(LE, c.in, c.inleft, c.out, c.outleft));
    } else {
      c.reach(icv::block::convert(LE, flags, c.in, c.inleft, c.out, c.outleft));
    }
    icv::chars::run_plain<LE, STOP, !icv::block::KERNEL_RUNS>(c, s, SIZE_MAX);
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

} // namespace

namespace {

// The body of both stream conversions: examines the byte-order mark when it is
// due, runs `text` (the conversion loop of the handle's variant) and stores
// the positions.
template <typename F>
__attribute__((always_inline)) inline size_t
convert_with(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
             size_t *outbytesleft, F &&text) {
  cursor c{reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft,
           reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
  int err = -1;
  if (cd->bom_examined == 0) {
    err = examine_bom(cd, c);
  }
  if (err < 0) {
    err = text(c);
  }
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

} // namespace

size_t icv::convert_stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) noexcept {
  return convert_with(
      cd, inbuf, inbytesleft, outbuf, outbytesleft, [cd](cursor &c) {
        const uint32_t flags = cd->flags;
        return icv::chars::with_variant(
            cd->little_endian, flags, [&]<bool LE, stopping STOP>() {
              return convert_text<LE, STOP>(c, flags);
            });
      });
}

size_t icv::convert_stream_to_null(icv_state *cd, char **inbuf,
                                   size_t *inbytesleft, char **outbuf,
                                   size_t *outbytesleft) noexcept {
  return convert_with(cd, inbuf, inbytesleft, outbuf, outbytesleft,
                      [cd](cursor &c) {
                        const uint32_t flags = cd->flags;
                        if (cd->little_endian != 0) {
                          return convert_text<true, stopping::null>(c, flags);
                        }
                        return convert_text<false, stopping::null>(c, flags);
                      });
}

extern "C" {

icv_state *_icv_open_attr(int32_t flags, void * /*reserved*/) {
  // malloc and every field set, rather than calloc: glibc's malloc takes a
  // block this small from the thread's cache, its calloc does not.
  void *record = std::malloc(sizeof(icv_state));
  if (record == nullptr) {
    errno = ENOMEM;
    return ICV_BAD_HANDLE;
  }
  icv_state *cd = static_cast<icv_state *>(record);
  *cd = icv_state{static_cast<uint32_t>(flags), 0, 0};
  return cd;
}

size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft,
                  char **outbuf, size_t *outbytesleft) {
  if (cd == nullptr) {
    errno = EBADF;
    return static_cast<size_t>(-1);
  }
  if (inbuf == nullptr || *inbuf == nullptr) {
    cd->little_endian = 0;
    cd->bom_examined = 0;
    return 0;
  }
  return icv::block::stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

int32_t _icv_iconvctl(icv_state *cd, int32_t request, int32_t *arg) {
  if (cd == nullptr) {
    errno = EBADF;
    return -1;
  }
  return _icv_flag_action(&cd->flags, request, arg, CAPABILITY_WORD);
}

// The one-shot helper's conversion of a text that ends at its first null
// character, for this module's characters, which are one null character wide.
// The restore flags, which look ahead past a character, never reach a one-shot
// conversion; a handle with them converts through the null search.
size_t icv_iconv_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft,
                         int32_t nullwidth) {
  if (nullwidth != NULL_WIDTH || (cd->flags & icv::chars::RESTORE_FLAGS) != 0) {
    return ICV_NO_NULL_STOP;
  }
  return icv::block::stream_to_null(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
}

size_t _icv_iconvstr(const char *instr, size_t *inbytes, char *outstr,
                     size_t *outbytes, int32_t flags) {
  return _icv_ciconvstr(instr, inbytes, outstr, outbytes, flags, NULL_WIDTH);
}

} // extern "C"
