// The seam between the stream conversion and the vector kernels.
//
// A kernel converts a run of plain characters at `in`: valid characters,
// other than an 'I' or 'N' whose restore flag is set in `flags` (or, in the
// copies that stop at the null, other than U+0000), for which the output room
// holds their units. It stops before the first character it does
// not handle and never converts part of one; it returns where it stopped,
// which may be where it started. The scalar step of the stream loop handles
// everything it leaves.
#ifndef ICV_MODULE_BLOCK_BLOCK_H
#define ICV_MODULE_BLOCK_BLOCK_H

#include "scalar_run.h"

namespace icv {

// The stream conversion from the caller's positions on, where the front of a
// stream call leaves it: examines the byte-order mark when it is due, then
// converts until the input is used up or a failure, and stores the positions
// where it stopped. Returns as _icv_iconv does. Defined in ucs4_to_ucs.cpp.
size_t convert_stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                      char **outbuf, size_t *outbytesleft) noexcept;

// The same for the text of a one-shot conversion, which ends at its first
// null character: converts the text in front of it and leaves it unread.
size_t convert_stream_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                              char **outbuf, size_t *outbytesleft) noexcept;

// The one of the two for a copy that stops at STOP.
template <chars::stopping STOP>
inline size_t convert_rest(icv_state *cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) noexcept {
  if constexpr (STOP == chars::stopping::null) {
    return convert_stream_to_null(cd, inbuf, inbytesleft, outbuf, outbytesleft);
  } else {
    return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
  }
}

namespace block {

using chars::reached;

using convert_fn = reached(uint32_t little_endian, uint32_t flags,
                           const unsigned char *in, size_t inleft,
                           unsigned char *out, size_t outleft) noexcept;
// The full kernel of a copy that stops at the null character.
using convert_to_null_fn = reached(uint32_t little_endian,
                                   const unsigned char *in, size_t inleft,
                                   unsigned char *out, size_t outleft) noexcept;
using stream_fn = size_t(icv_state *cd, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft) noexcept;

#if !defined(ICV_SCALAR_ONLY)

// The entries of the widest kernel family the processor runs, chosen when the
// module is loaded: `convert`, the full kernel, for each pass of the stream
// loop; `stream`, the front of a stream call, which most calls of a stream
// never leave (they are runs of plain characters that its light run converts
// whole, with nothing else set up); and the two of a one-shot conversion's
// text, which stop at the null character.
convert_fn convert;
stream_fn stream;
convert_to_null_fn convert_to_null;
stream_fn stream_to_null;

// The entries of the family with kernel type K, defined in the family's own
// file (entries.h).
template <class K> struct entries {
  static convert_fn convert;
  static stream_fn stream;
  static convert_to_null_fn convert_to_null;
  static stream_fn stream_to_null;
};

#if defined(__x86_64__) && !defined(ICV_VECTOR_PORTABLE)
#define ICV_BLOCK_X86 1
namespace sse2 {
struct kernel;
}
namespace avx2 {
struct kernel;
}
namespace avx512 {
struct kernel;
}
#elif defined(__aarch64__) && defined(__ARM_NEON) &&                           \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(ICV_VECTOR_PORTABLE)
// The NEON kernel reads vector lanes as words in little-endian order.
#define ICV_BLOCK_NEON 1
namespace neon {
struct kernel;
}
#else
namespace portable {
struct kernel;
}
#endif

#else

inline reached convert(uint32_t, uint32_t, const unsigned char *in, size_t,
                       unsigned char *out, size_t) noexcept {
  return {in, out};
}

inline reached convert_to_null(uint32_t, const unsigned char *in, size_t,
                               unsigned char *out, size_t) noexcept {
  return {in, out};
}

// stream, stream_to_null: the fronts without a light run (entries.h).

#endif

// Whether a vector kernel converts the runs of plain characters, so that the
// scalar run after it takes only what a kernel leaves: a tail shorter than a
// block, or nothing in front of a character to leave.
#if defined(ICV_BLOCK_X86) || defined(ICV_BLOCK_NEON)
constexpr bool KERNEL_RUNS = true;
#else
constexpr bool KERNEL_RUNS = false;
#endif

} // namespace block
} // namespace icv

#endif
