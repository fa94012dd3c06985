// Helpers shared by conversion modules of this kind: handle release, control
// requests, one-shot conversion and hex-escape restoring. Nothing here knows
// which conversion the module performs.

#include <icv/icv.h>
#include <icv/text.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "null_search.h"
#include "oneshot.h"

namespace {

// Input bytes of a one-shot conversion searched for the null and then
// converted while they are in the level-1 cache; a multiple of 1, 2, 3 and 4.
constexpr size_t ONESHOT_PIECE = size_t{6} << 12;

// Ends a one-shot conversion whose conversion returned r: the final call
// without input, unless the conversion failed with E2BIG or EINVAL. After
// EILSEQ the final call's result is ignored and errno is EILSEQ again.
size_t end_conversion(icv_state *handle, size_t r, size_t *inleft, char **out,
                      size_t *outbytes) {
  const size_t failed = static_cast<size_t>(-1);
  if (r == failed) {
    if (errno == EILSEQ) {
      (void)_icv_iconv(handle, nullptr, inleft, out, outbytes);
      errno = EILSEQ;
    }
    return r;
  }
  if (_icv_iconv(handle, nullptr, inleft, out, outbytes) == failed) {
    return failed;
  }
  return r;
}

// Converts the text at instr (total bytes) through handle a piece at a time
// from *in on, searching each piece for the null before it is converted,
// while it is still in the cache (without a search, in one call). Pieces end
// at multiples of every null width, so that they split the text between
// characters of a module whose characters are one null wide, and the stream
// conversion gives the same result in pieces as in one call. Returns as the
// one-shot conversion does.
size_t convert_in_pieces(icv_state *handle, const char *instr, size_t total,
                         bool searching, unsigned width, char **in, char **out,
                         size_t *outbytes) {
  const unsigned char *const text =
      reinterpret_cast<const unsigned char *>(instr);
  size_t searched = 0; // bytes of the text searched for the null
  size_t end = total;  // where the text ends once the null is found
  size_t result = 0;
  for (;;) {
    size_t piece_end = end;
    if (searching) {
      piece_end =
          total - searched > ONESHOT_PIECE ? searched + ONESHOT_PIECE : total;
      const size_t hit =
          icv::find_null(text + searched, piece_end - searched, width);
      if (hit != piece_end - searched) {
        end = searched + hit;
        piece_end = end;
        searching = false;
      } else if (piece_end == total) {
        searching = false;
      }
      searched = piece_end;
    }
    const bool last = !searching;
    size_t inleft = piece_end - static_cast<size_t>(*in - instr);
    const size_t r = _icv_iconv(handle, in, &inleft, out, outbytes);
    const bool failed = r == static_cast<size_t>(-1);
    // A piece that ends inside a character carries it into the next.
    if (failed && !last && errno == EINVAL) {
      continue;
    }
    if (failed || last) {
      return end_conversion(handle, failed ? r : result + r, &inleft, out,
                            outbytes);
    }
    result += r;
  }
}

// Releases the handle of a one-shot conversion that returned result; a
// failure's errno outlives the release, a success has no errno to keep.
void release(icv_state *handle, size_t result) {
  if (result == static_cast<size_t>(-1)) {
    const int saved = errno;
    _icv_close(handle);
    errno = saved;
  } else {
    _icv_close(handle);
  }
}

} // namespace

extern "C" {

icv_state *_icv_open(void) { return _icv_open_attr(0, nullptr); }

void _icv_close(icv_state *handle) {
  if (handle == nullptr) {
    errno = EBADF;
    return;
  }
  std::free(handle);
}

int32_t _icv_flag_action(uint32_t *flagsptr, int32_t request, int32_t *arg,
                         uint32_t capword) {
  constexpr uint32_t discard_pair =
      ICV_FLAG_ILLEGAL_DISCARD | ICV_FLAG_NONIDENTICAL_DISCARD;
  const int32_t a = *arg;
  const uint32_t f = *flagsptr;
  const bool no_translit = (capword & ICV_CAP_NO_TRANSLITERATE) != 0;

  // Codes 1..7 are defined; the unsigned test also rejects negatives.
  if (static_cast<uint32_t>(request) - 1u > 6u) {
    errno = EINVAL;
    return -1;
  }

  uint32_t new_flags = f;
  int32_t new_arg = a;
  switch (request) {
  case ICV_CTL_GET_FLAGS:
    new_arg = static_cast<int32_t>(f);
    break;
  case ICV_CTL_GET_DISCARD:
    new_arg = (f & discard_pair) == discard_pair ? 1 : 0;
    break;
  case ICV_CTL_GET_TRANSLITERATE:
    new_arg = (f & ICV_FLAG_TRANSLITERATE) != 0 ? 1 : 0;
    break;
  case ICV_CTL_SET_FLAGS:
    if (no_translit && (static_cast<uint32_t>(a) & ICV_FLAG_TRANSLITERATE)) {
      errno = ENOTSUP;
      return -1;
    }
    new_flags = static_cast<uint32_t>(a);
    break;
  case ICV_CTL_SET_DISCARD:
    new_flags = a != 0 ? (f | discard_pair) : (f & ~discard_pair);
    break;
  case ICV_CTL_SET_TRANSLITERATE:
    if (no_translit) {
      errno = ENOTSUP;
      return -1;
    }
    new_flags =
        a != 0 ? (f | ICV_FLAG_TRANSLITERATE) : (f & ~ICV_FLAG_TRANSLITERATE);
    break;
  default: // ICV_CTL_QUERY_BIT0
    new_arg = (capword & ICV_CAP_BIT0) == 0 ? 1 : 0;
    break;
  }
  *flagsptr = new_flags;
  *arg = new_arg;
  return 0;
}

size_t _icv_ciconvstr(const char *instr, size_t *inbytes, char *outstr,
                      size_t *outbytes, int32_t flags, int32_t nullwidth) {
  if (static_cast<uint32_t>(nullwidth) - 1u > 3u) {
    errno = EINVAL;
    return static_cast<size_t>(-1);
  }
  icv_state *handle =
      _icv_open_attr(flags & static_cast<int32_t>(ICV_FLAG_IGNORE_NULL |
                                                  ICV_FLAG_REPLACE_INVALID),
                     nullptr);
  if (handle == ICV_BAD_HANDLE) {
    return static_cast<size_t>(-1); // errno ENOMEM from the open
  }

  const size_t total = *inbytes;
  // An empty input may come with a null position: there is nothing to search.
  const bool searching =
      (static_cast<uint32_t>(flags) & ICV_FLAG_IGNORE_NULL) == 0 && total != 0;

  char *in = const_cast<char *>(instr);
  char *out = outstr;
  size_t result = ICV_NO_NULL_STOP;
  if (searching && icv_iconv_to_null != nullptr) {
    // The module's conversion ends the text at the null itself, in one pass,
    // and needs no final call: the module's final call writes nothing and
    // changes no count, and the handle is released next.
    size_t inleft = total;
    result = icv_iconv_to_null(handle, &in, &inleft, &out, outbytes, nullwidth);
  }
  if (result == ICV_NO_NULL_STOP) {
    result = convert_in_pieces(handle, instr, total, searching,
                               static_cast<unsigned>(nullwidth), &in, &out,
                               outbytes);
  }
  release(handle, result);
  *inbytes = total - static_cast<size_t>(in - instr);
  return result;
}

} // extern "C"

namespace {

// The hex digit test of isxdigit on an 8-bit value (the C standard fixes its
// set in every locale), without the locale table lookup.
constexpr bool is_hex_digit(uint32_t d) {
  return (d - '0' < 10u) || ((d | 0x20u) - 'a' < 6u);
}

constexpr uint32_t hex_value(uint32_t d) {
  return d >= 0x61 ? d - 0x57 : d >= 0x41 ? d - 0x37 : d - 0x30;
}

} // namespace

extern "C" {

int32_t _icv_ucs_restore_hex(icv_getc_fn getc, const unsigned char **inptr,
                             size_t inleft, unsigned char **outptr,
                             size_t outleft, int32_t unitsize,
                             int32_t byteorder) {
  if (static_cast<uint32_t>(unitsize) - 1u > 3u) {
    errno = EINVAL;
    return -1;
  }
  const size_t unit = static_cast<size_t>(unitsize);
  if (inleft < ICV_ESCAPE_CHARS * unit) {
    return 0;
  }
  if (outleft == 0) {
    errno = E2BIG;
    return -1;
  }
  const unsigned char *pos = *inptr + ICV_ESCAPE_MARKER_CHARS * unit;
  uint32_t digits[2];
  for (size_t i = 0; i < 2; ++i) {
    uint32_t u1 = 0;
    uint32_t u2 = 0;
    const int32_t r =
        getc(byteorder, &pos, inleft - (ICV_ESCAPE_MARKER_CHARS + i) * unit,
             &u1, &u2);
    if (r == ICV_GETC_SHORT) {
      return -1;
    }
    if (r != ICV_GETC_OK || u2 != 0) {
      return 0;
    }
    digits[i] = u1 & 0xFFu;
    pos += unit;
  }
  if (!is_hex_digit(digits[0]) || !is_hex_digit(digits[1])) {
    return 0;
  }
  **outptr = static_cast<unsigned char>(hex_value(digits[0]) * 16 +
                                        hex_value(digits[1]));
  *outptr += 1;
  *inptr = pos;
  return 1;
}

int32_t _icv_restore_hex(const unsigned char **inptr, size_t inleft,
                         unsigned char **outptr, size_t outleft) {
  if (inleft < ICV_ESCAPE_CHARS) {
    return 0;
  }
  if (outleft == 0) {
    errno = E2BIG;
    return -1;
  }
  const uint32_t hi = (*inptr)[ICV_ESCAPE_MARKER_CHARS];
  const uint32_t lo = (*inptr)[ICV_ESCAPE_MARKER_CHARS + 1];
  if (!is_hex_digit(hi) || !is_hex_digit(lo)) {
    return 0;
  }
  **outptr = static_cast<unsigned char>(hex_value(hi) * 16 + hex_value(lo));
  *outptr += 1;
  *inptr += ICV_ESCAPE_CHARS;
  return 1;
}

} // extern "C"
