// UTF-32 (big-endian unless a little-endian byte-order mark starts the text)
// to UTF-16BE: handle creation, the character reader, the stream conversion
// and the module's thin control and one-shot entry points.

#include <icv/icv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "block.h"

namespace {

// Capability word passed to the control helper: transliteration refused.
constexpr uint32_t CAPABILITY_WORD = ICV_CAP_NO_TRANSLITERATE;
// Zero bytes in one null character of UTF-32.
constexpr int32_t NULL_WIDTH = 4;

constexpr size_t CHAR_BYTES = 4;        // input bytes per character
constexpr size_t ROOM_BMP = 2;          // a character up to U+FFFF
constexpr size_t ROOM_PAIR = 4;         // a character above U+FFFF
constexpr size_t ROOM_REPLACEMENT = 2;  // U+FFFD
constexpr size_t ROOM_HEX_ESCAPES = 48; // four "IL--XX" escapes, 12 bytes each
constexpr size_t ESCAPE_INPUT = 24;     // one escape in UTF-32
constexpr size_t MARKER_INPUT = 16;     // its four marker characters

constexpr uint32_t RESTORE_FLAGS =
    ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX;

constexpr uint32_t BOM_BIG = 0x0000FEFFu;    // 00 00 FE FF
constexpr uint32_t BOM_LITTLE = 0xFFFE0000u; // FF FE 00 00

// Four input bytes as a value in either byte order, whatever the host's: one
// load and at most one swap (clang does not merge the byte-wise form).
inline uint32_t load_host32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t load_be32(const unsigned char *p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(load_host32(p));
#else
  return load_host32(p);
#endif
}

inline uint32_t load_le32(const unsigned char *p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return load_host32(p);
#else
  return __builtin_bswap32(load_host32(p));
#endif
}

// Four output bytes from a value, most significant first: one store.
inline void store_be32(unsigned char *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

} // namespace

extern "C" {

const int32_t _lib_version = ICV_INTERFACE_VERSION;

// The character reader: the one place where input bytes become values.
static int32_t _ucs_getc(int32_t little_endian, const unsigned char **inptr,
                         size_t inleft, uint32_t *unit1, uint32_t *unit2) {
  if (inleft < CHAR_BYTES) {
    errno = EINVAL;
    *unit1 = 0;
    *unit2 = 0;
    return ICV_GETC_SHORT;
  }
  const unsigned char *p = *inptr;
  const uint32_t v = little_endian != 0 ? load_le32(p) : load_be32(p);
  // Illegal: U+FFFE, U+FFFF, surrogates, and anything above U+10FFFF.
  // One branch for the three tests: they are combined without short-circuit.
  if (__builtin_expect((static_cast<uint32_t>(v - 0xFFFEu < 2u) |
                        static_cast<uint32_t>(v > 0x10FFFFu) |
                        static_cast<uint32_t>(v - 0xD800u < 0x800u)) != 0,
                       0)) {
    *unit1 = v;
    *unit2 = 0;
    return ICV_GETC_ILLEGAL;
  }
  if (v <= 0xFFFFu) {
    *unit1 = v;
    *unit2 = 0;
    return ICV_GETC_OK;
  }
  const uint32_t w = v - 0x10000u;
  *unit1 = 0xD800u + (w >> 10);
  *unit2 = 0xDC00u + (w & 0x3FFu);
  return ICV_GETC_OK;
}

} // extern "C"

namespace {

// The working state of one stream call; stored back to the caller once. The
// helpers that take it are all inlined into the loop, so that no call sees its
// address and the compilers keep it in registers.
struct cursor {
  const unsigned char *in;
  size_t inleft;
  unsigned char *out;
  size_t outleft;
  size_t replaced;
};

inline void put_unit(cursor &c, uint32_t unit) {
  c.out[0] = static_cast<unsigned char>(unit >> 8);
  c.out[1] = static_cast<unsigned char>(unit);
  c.out += 2;
  c.outleft -= 2;
}

inline void consume(cursor &c, size_t n) {
  c.in += n;
  c.inleft -= n;
}

// Moves the cursor to where a block run stopped.
inline void reach(cursor &c, icv::block::reached r) {
  c.inleft -= static_cast<size_t>(r.in - c.in);
  c.outleft -= static_cast<size_t>(r.out - c.out);
  c.in = r.in;
  c.out = r.out;
}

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
    c.inleft -= static_cast<size_t>(in - c.in);
    c.outleft -= static_cast<size_t>(out - c.out);
    c.in = in;
    c.out = out;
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
  const uint32_t v = load_be32(c.in);
  if (v == BOM_BIG) {
    consume(c, CHAR_BYTES);
    cd->little_endian = 0;
  } else if (v == BOM_LITTLE) {
    consume(c, CHAR_BYTES);
    cd->little_endian = 1;
  }
  cd->bom_examined = 1;
  return -1;
}

// Whether two values are both BMP characters that convert as they stand:
// not surrogates, not U+FFFE or U+FFFF, and (with RESTORE) not a restore
// letter. The tests are combined without short-circuit: one branch.
template <bool RESTORE>
inline bool plain_bmp_pair(uint32_t v0, uint32_t v1, uint32_t restore_i,
                           uint32_t restore_n) {
  uint32_t bad = static_cast<uint32_t>((v0 | v1) > 0xFFFFu) |
                 static_cast<uint32_t>((v0 & 0xF800u) == 0xD800u) |
                 static_cast<uint32_t>((v1 & 0xF800u) == 0xD800u) |
                 static_cast<uint32_t>(v0 >= 0xFFFEu) |
                 static_cast<uint32_t>(v1 >= 0xFFFEu);
  if constexpr (RESTORE) {
    bad |= static_cast<uint32_t>(v0 == restore_i) |
           static_cast<uint32_t>(v0 == restore_n) |
           static_cast<uint32_t>(v1 == restore_i) |
           static_cast<uint32_t>(v1 == restore_n);
  }
  return bad == 0;
}

// Converts a run of valid characters that surely fit: at most as many as
// four bytes of room each allow, so that no character needs its own room or
// length test. Stops before anything the full step must see (an illegal value,
// or an 'I' or 'N' under a restore flag); positions and counts stay exact.
// Pairs of BMP characters, the common case, go two at a time.
template <uint32_t le, bool RESTORE>
__attribute__((always_inline)) inline void
convert_run(cursor &c, uint32_t restore_i, uint32_t restore_n) {
  const size_t fit = (c.inleft < c.outleft ? c.inleft : c.outleft) / ROOM_PAIR;
  const unsigned char *in = c.in;
  const unsigned char *const end = in + fit * CHAR_BYTES;
  unsigned char *out = c.out;
  while (in != end) {
    if (end - in >= static_cast<ptrdiff_t>(2 * CHAR_BYTES)) {
      const uint32_t v0 = le != 0 ? load_le32(in) : load_be32(in);
      const uint32_t v1 = le != 0 ? load_le32(in + 4) : load_be32(in + 4);
      if (__builtin_expect(
              plain_bmp_pair<RESTORE>(v0, v1, restore_i, restore_n), 1)) {
        store_be32(out, v0 << 16 | v1);
        in += 2 * CHAR_BYTES;
        out += 2 * ROOM_BMP;
        continue;
      }
    }
    uint32_t u1;
    uint32_t u2;
    if (_ucs_getc(static_cast<int32_t>(le), &in, CHAR_BYTES, &u1, &u2) !=
            ICV_GETC_OK ||
        u1 == restore_i || u1 == restore_n) {
      break;
    }
    out[0] = static_cast<unsigned char>(u1 >> 8);
    out[1] = static_cast<unsigned char>(u1);
    if (__builtin_expect(u2 != 0, 0)) {
      out[2] = static_cast<unsigned char>(u2 >> 8);
      out[3] = static_cast<unsigned char>(u2);
      out += 2;
    }
    out += 2;
    in += CHAR_BYTES;
  }
  c.inleft -= static_cast<size_t>(in - c.in);
  c.outleft -= static_cast<size_t>(out - c.out);
  c.in = in;
  c.out = out;
}

// The conversion loop, for one byte order: the order is a constant in each
// of its two copies. Returns 0 or the errno value of the failure.
template <uint32_t le>
__attribute__((always_inline)) inline int convert_text(cursor &c,
                                                       uint32_t flags) {
  // The letters that start an escape under the flags in force; 0xFFFF (never
  // a valid unit) where a flag is off.
  const uint32_t restore_i =
      (flags & ICV_FLAG_ILLEGAL_RESTORE_HEX) != 0 ? uint32_t{'I'} : 0xFFFFu;
  const uint32_t restore_n = (flags & ICV_FLAG_NONIDENTICAL_RESTORE_HEX) != 0
                                 ? uint32_t{'N'}
                                 : 0xFFFFu;
  while (c.inleft != 0) {
    reach(c, icv::block::convert(le, flags, c.in, c.inleft, c.out, c.outleft));
    if ((flags & RESTORE_FLAGS) != 0) {
      convert_run<le, true>(c, restore_i, restore_n);
    } else {
      convert_run<le, false>(c, restore_i, restore_n);
    }
    if (c.inleft == 0) {
      break;
    }
    uint32_t u1;
    uint32_t u2;
    const int32_t r =
        _ucs_getc(static_cast<int32_t>(le), &c.in, c.inleft, &u1, &u2);
    if (__builtin_expect(r == ICV_GETC_OK, 1)) {
      if (__builtin_expect(u1 == restore_i || u1 == restore_n, 0)) {
        const restore rr = restore_escape(c, u1, le);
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

// Converts until the input is used up or a failure; returns 0 or the errno
// value of the failure.
int convert(icv_state *cd, cursor &c) {
  if (cd->bom_examined == 0) {
    const int r = examine_bom(cd, c);
    if (r >= 0) {
      return r;
    }
  }
  const uint32_t flags = cd->flags;
  return cd->little_endian != 0 ? convert_text<1>(c, flags)
                                : convert_text<0>(c, flags);
}

} // namespace

size_t icv::convert_stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) noexcept {
  cursor c{reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft,
           reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft, 0};
  const int err = convert(cd, c);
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

extern "C" {

icv_state *_icv_open_attr(int32_t flags, void * /*reserved*/) {
  void *record = std::calloc(1, sizeof(icv_state));
  if (record == nullptr) {
    errno = ENOMEM;
    return ICV_BAD_HANDLE;
  }
  icv_state *cd = static_cast<icv_state *>(record);
  cd->flags = static_cast<uint32_t>(flags);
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

size_t _icv_iconvstr(const char *instr, size_t *inbytes, char *outstr,
                     size_t *outbytes, int32_t flags) {
  return _icv_ciconvstr(instr, inbytes, outstr, outbytes, flags, NULL_WIDTH);
}

} // extern "C"
