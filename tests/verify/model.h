// Reference model of the conversion module, written as plainly as possible:
// one character at a time, one decision per line, no shortcuts. It shares no
// code with the module and is the oracle of the differential tests, the
// sweeps and the fuzz targets.
#ifndef ICV_VERIFY_MODEL_H
#define ICV_VERIFY_MODEL_H

#include "icv_call_result.h"

#include <icv/icv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace icv_model {

using icv_test::bytes;
using icv_test::FAIL;

// The three fields of a handle record, and the module's default byte order
// (little-endian or big-endian), which a text without a mark is read in.
struct state {
  uint32_t flags = 0;
  uint32_t bom_examined = 0;
  uint32_t little_endian = 0;
  bool default_little_endian = false;
};

// The outcome of one stream call.
using outcome = icv_test::call_result;

// --- characters ------------------------------------------------------------

inline bool is_surrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// The values the module converts: every code point except the surrogates,
// U+FFFE and U+FFFF.
inline bool is_legal(uint32_t v) {
  if (v > 0x10FFFF) {
    return false;
  }
  if (is_surrogate(v)) {
    return false;
  }
  if (v == 0xFFFE || v == 0xFFFF) {
    return false;
  }
  return true;
}

// `width` bytes at p as one value, first byte most significant unless
// little-endian.
inline uint32_t read_value(const unsigned char *p, int width,
                           bool little_endian) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const int at = little_endian ? width - 1 - i : i;
    v = v * 256 + p[at];
  }
  return v;
}

inline void put_unit(bytes &out, uint32_t unit) {
  out.push_back(static_cast<unsigned char>((unit / 256) % 256));
  out.push_back(static_cast<unsigned char>(unit % 256));
}

// The UTF-16 units of a legal value: {unit1, unit2}, unit2 0 for the BMP.
struct units {
  uint32_t first;
  uint32_t second;
};

inline units to_units(uint32_t v) {
  if (v < 0x10000) {
    return {v, 0};
  }
  const uint32_t offset = v - 0x10000;
  return {0xD800 + offset / 1024, 0xDC00 + offset % 1024};
}

// UTF-16BE bytes of a legal value.
inline void put_char(bytes &out, uint32_t v) {
  const units u = to_units(v);
  put_unit(out, u.first);
  if (u.second != 0) {
    put_unit(out, u.second);
  }
}

// A character reader of the shape the restore helper takes, for characters
// of `width` bytes (the module's own reader is this with width 4).
inline int32_t read_char(int width, int32_t little_endian,
                         const unsigned char *p, size_t left, uint32_t *unit1,
                         uint32_t *unit2) {
  if (left < static_cast<size_t>(width)) {
    errno = EINVAL;
    *unit1 = 0;
    *unit2 = 0;
    return ICV_GETC_SHORT;
  }
  const uint32_t v = read_value(p, width, little_endian != 0);
  if (!is_legal(v)) {
    *unit1 = v;
    *unit2 = 0;
    return ICV_GETC_ILLEGAL;
  }
  const units u = to_units(v);
  *unit1 = u.first;
  *unit2 = u.second;
  return ICV_GETC_OK;
}

// --- hex escapes -----------------------------------------------------------

inline bool is_hex_digit(uint32_t d) {
  return (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') ||
         (d >= 'A' && d <= 'F');
}

inline uint32_t hex_digit_value(uint32_t d) {
  if (d >= '0' && d <= '9') {
    return d - '0';
  }
  if (d >= 'a' && d <= 'f') {
    return d - 'a' + 10;
  }
  return d - 'A' + 10;
}

// The four escapes "IL--XX" of an illegal character's raw bytes, in input
// order, as UTF-16BE text.
inline void put_escapes(bytes &out, const unsigned char *raw) {
  const char *digits = "0123456789ABCDEF";
  // Written into one array and appended at once: the exhaustive check asks
  // for millions of these.
  unsigned char escapes[48];
  unsigned char *p = escapes;
  for (int i = 0; i < 4; ++i) {
    for (const char c :
         {'I', 'L', '-', '-', digits[raw[i] / 16], digits[raw[i] % 16]}) {
      *p++ = 0;
      *p++ = static_cast<unsigned char>(c);
    }
  }
  out.insert(out.end(), escapes, escapes + sizeof escapes);
}

// The exported restore helper for sources of `unitsize` bytes per character,
// reading the two digits through `getc`. Same arguments and results.
inline int32_t ucs_restore_hex(icv_getc_fn getc, const unsigned char **inptr,
                               size_t inleft, unsigned char **outptr,
                               size_t outleft, int32_t unitsize,
                               int32_t byteorder) {
  if (unitsize < 1 || unitsize > 4) {
    errno = EINVAL;
    return -1;
  }
  const size_t unit = static_cast<size_t>(unitsize);
  if (inleft < 6 * unit) {
    return 0;
  }
  if (outleft == 0) {
    errno = E2BIG;
    return -1;
  }
  uint32_t digit[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const unsigned char *at = *inptr + (4 + i) * unit;
    uint32_t unit1 = 0;
    uint32_t unit2 = 0;
    const int32_t r =
        getc(byteorder, &at, inleft - (4 + i) * unit, &unit1, &unit2);
    if (r == ICV_GETC_SHORT) {
      return -1;
    }
    if (r == ICV_GETC_ILLEGAL) {
      return 0;
    }
    if (unit2 != 0) {
      return 0;
    }
    digit[i] = unit1 % 256;
  }
  if (!is_hex_digit(digit[0]) || !is_hex_digit(digit[1])) {
    return 0;
  }
  **outptr = static_cast<unsigned char>(hex_digit_value(digit[0]) * 16 +
                                        hex_digit_value(digit[1]));
  *outptr += 1;
  *inptr += 6 * unit;
  return 1;
}

// The exported restore helper for sources of one byte per character.
inline int32_t restore_hex(const unsigned char **inptr, size_t inleft,
                           unsigned char **outptr, size_t outleft) {
  if (inleft < 6) {
    return 0;
  }
  if (outleft == 0) {
    errno = E2BIG;
    return -1;
  }
  const unsigned char high = (*inptr)[4];
  const unsigned char low = (*inptr)[5];
  if (!is_hex_digit(high) || !is_hex_digit(low)) {
    return 0;
  }
  **outptr = static_cast<unsigned char>(hex_digit_value(high) * 16 +
                                        hex_digit_value(low));
  *outptr += 1;
  *inptr += 6;
  return 1;
}

// --- stream conversion -----------------------------------------------------

// A reset: the next data is examined for a byte-order mark again.
inline void reset(state &s) {
  s.bom_examined = 0;
  s.little_endian = 0;
}

// One stream call over `inleft` bytes at `in` with `room` bytes of output.
inline outcome convert(state &s, const unsigned char *in, size_t inleft,
                       size_t room) {
  const bool replace = (s.flags & ICV_FLAG_REPLACE_INVALID) != 0;
  const bool discard = (s.flags & ICV_FLAG_ILLEGAL_DISCARD) != 0;
  const bool escape = (s.flags & ICV_FLAG_ILLEGAL_REPLACE_HEX) != 0;
  const bool restore_il = (s.flags & ICV_FLAG_ILLEGAL_RESTORE_HEX) != 0;
  const bool restore_ni = (s.flags & ICV_FLAG_NONIDENTICAL_RESTORE_HEX) != 0;

  outcome o;
  size_t pos = 0;
  size_t replaced = 0;
  auto room_left = [&] { return room - o.out.size(); };
  auto fail = [&](int e) {
    o.result = FAIL;
    o.err = e;
    o.consumed = pos;
    o.written = o.out.size();
    return o;
  };

  if (s.bom_examined == 0) {
    if (inleft == 0) {
      return o;
    }
    if (inleft < 4) {
      if (!replace) {
        return fail(EINVAL);
      }
      if (room_left() < 2) {
        return fail(E2BIG);
      }
      put_unit(o.out, 0xFFFD);
      o.result = 1;
      o.consumed = inleft;
      o.written = o.out.size();
      return o;
    }
    const uint32_t first = read_value(in, 4, false);
    if (first == 0x0000FEFF) {
      pos = 4;
      s.little_endian = 0;
    } else if (first == 0xFFFE0000) {
      pos = 4;
      s.little_endian = 1;
    } else if (s.default_little_endian) {
      s.little_endian = 1;
    } else {
      s.little_endian = 0;
    }
    s.bom_examined = 1;
  }
  const bool le = s.little_endian != 0;

  while (pos < inleft) {
    const size_t left = inleft - pos;
    if (left < 4) {
      // A cut-short final character.
      if (!replace) {
        return fail(EINVAL);
      }
      if (room_left() < 2) {
        return fail(E2BIG);
      }
      put_unit(o.out, 0xFFFD);
      ++replaced;
      pos = inleft;
      continue;
    }
    const uint32_t v = read_value(in + pos, 4, le);
    if (!is_legal(v)) {
      if (discard) {
        pos += 4;
      } else if (escape) {
        if (room_left() < 48) {
          return fail(E2BIG);
        }
        put_escapes(o.out, in + pos);
        pos += 4;
      } else if (replace) {
        if (room_left() < 2) {
          return fail(E2BIG);
        }
        put_unit(o.out, 0xFFFD);
        ++replaced;
        pos += 4;
      } else {
        return fail(EILSEQ);
      }
      continue;
    }

    // An escape to restore: the marker's four characters, then two digits.
    if ((v == 'I' && restore_il) || (v == 'N' && restore_ni)) {
      const uint32_t second = v == 'I' ? 'L' : 'I';
      if (left >= 24 && read_value(in + pos + 4, 4, le) == second &&
          read_value(in + pos + 8, 4, le) == '-' &&
          read_value(in + pos + 12, 4, le) == '-') {
        if (room_left() == 0) {
          return fail(E2BIG);
        }
        const uint32_t high = read_value(in + pos + 16, 4, le);
        const uint32_t low = read_value(in + pos + 20, 4, le);
        // Each digit must be a legal BMP character whose low byte is a
        // hexadecimal digit.
        const bool high_ok =
            is_legal(high) && high <= 0xFFFF && is_hex_digit(high % 256);
        const bool low_ok =
            is_legal(low) && low <= 0xFFFF && is_hex_digit(low % 256);
        if (high_ok && low_ok) {
          o.out.push_back(static_cast<unsigned char>(
              hex_digit_value(high % 256) * 16 + hex_digit_value(low % 256)));
          pos += 24;
          continue;
        }
      }
    }

    const size_t need = v > 0xFFFF ? 4 : 2;
    if (room_left() < need) {
      return fail(E2BIG);
    }
    put_char(o.out, v);
    pos += 4;
  }
  o.result = replaced;
  o.consumed = pos;
  o.written = o.out.size();
  return o;
}

// --- control requests ------------------------------------------------------

// The shared control helper: same arguments and results.
inline int32_t flag_action(uint32_t *flagsptr, int32_t request, int32_t *arg,
                           uint32_t capword) {
  const uint32_t discard_pair = 0x0100 | 0x0800;
  const uint32_t transliterate = 0x4000;
  const bool refuses_transliterate = (capword & 2) != 0;
  const uint32_t f = *flagsptr;
  const int32_t a = *arg;
  uint32_t new_flags = f;
  int32_t new_arg = a;
  switch (request) {
  case 1:
    new_arg = static_cast<int32_t>(f);
    break;
  case 2:
    new_arg = (f & discard_pair) == discard_pair ? 1 : 0;
    break;
  case 3:
    new_arg = (f & transliterate) != 0 ? 1 : 0;
    break;
  case 4:
    if (refuses_transliterate && (static_cast<uint32_t>(a) & transliterate)) {
      errno = ENOTSUP;
      return -1;
    }
    new_flags = static_cast<uint32_t>(a);
    break;
  case 5:
    if (a != 0) {
      new_flags = f | discard_pair;
    } else {
      new_flags = f & ~discard_pair;
    }
    break;
  case 6:
    if (refuses_transliterate) {
      errno = ENOTSUP;
      return -1;
    }
    if (a != 0) {
      new_flags = f | transliterate;
    } else {
      new_flags = f & ~transliterate;
    }
    break;
  case 7:
    new_arg = (capword & 1) == 0 ? 1 : 0;
    break;
  default:
    errno = EINVAL;
    return -1;
  }
  *flagsptr = new_flags;
  *arg = new_arg;
  return 0;
}

// The module's control entry point: capability word 2.
inline int32_t iconvctl(state &s, int32_t request, int32_t *arg) {
  return flag_action(&s.flags, request, arg, 2);
}

// --- one-shot conversion ---------------------------------------------------

struct oneshot_outcome {
  size_t result = 0;
  int err = 0;
  size_t inbytes = 0;  // *inbytes on return
  size_t outbytes = 0; // *outbytes on return
  bytes out;
};

// Length of the text before the first null character of `width` zero bytes
// that starts at a multiple of `width`.
inline size_t text_length(const unsigned char *in, size_t len, int width) {
  for (size_t off = 0; off + static_cast<size_t>(width) <= len;
       off += static_cast<size_t>(width)) {
    bool all_zero = true;
    for (int i = 0; i < width; ++i) {
      if (in[off + static_cast<size_t>(i)] != 0) {
        all_zero = false;
      }
    }
    if (all_zero) {
      return off;
    }
  }
  return len;
}

// The shared one-shot helper with the conversion of the module whose
// default byte order is little-endian or not behind it.
inline oneshot_outcome ciconvstr(const unsigned char *in, size_t inbytes,
                                 size_t outbytes, int32_t flags,
                                 int32_t nullwidth,
                                 bool default_little_endian) {
  oneshot_outcome o;
  o.inbytes = inbytes;
  o.outbytes = outbytes;
  if (nullwidth < 1 || nullwidth > 4) {
    o.result = FAIL;
    o.err = EINVAL;
    return o;
  }
  size_t text = inbytes;
  if ((flags & 1) == 0) {
    text = text_length(in, inbytes, nullwidth);
  }
  state s;
  s.flags = static_cast<uint32_t>(flags) & 3;
  s.default_little_endian = default_little_endian;
  const outcome c = convert(s, in, text, outbytes);
  // The closing call without input is a reset: it changes nothing here.
  o.result = c.result;
  o.err = c.err;
  o.inbytes = inbytes - c.consumed;
  o.outbytes = outbytes - c.out.size();
  o.out = c.out;
  return o;
}

} // namespace icv_model

#endif
