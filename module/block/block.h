// The seam between the stream conversion and the vector kernels.
//
// A kernel converts a run of plain characters at `in`: valid characters,
// other than an 'I' or 'N' whose restore flag is set in `flags` (or, in the
// copies that stop at the null, other than U+0000), for which the output room
// holds their units. It stops before the first character it does
// not handle and never converts part of one; it returns where it stopped,
// which may be where it started. The conversion loop (stream.h) takes
// everything it leaves, with the scalar run and the full step.
#ifndef ICV_MODULE_BLOCK_BLOCK_H
#define ICV_MODULE_BLOCK_BLOCK_H

#include "scalar_run.h"

namespace icv::block {

using chars::reached;

// A stream call with _icv_iconv's parameters.
using stream_fn = size_t(icv_state *cd, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft) noexcept;

// The calls of _icv_iconv without text to convert. A null handle fails with
// EBADF (ucs4_to_ucs.cpp); a call without input resets the handle's input
// state.
size_t no_handle() noexcept;

inline bool no_input(char *const *inbuf) {
  return inbuf == nullptr || *inbuf == nullptr;
}

inline size_t reset(icv_state *cd) {
  cd->little_endian = 0;
  cd->bom_examined = 0;
  return 0;
}

#if !defined(ICV_SCALAR_ONLY)

// The entries of the family with kernel type K, defined in the family's own
// file (entries.h): `iconv`, the whole of _icv_iconv, whose front runs the
// family's light run, which most calls of a stream never leave (they are
// runs of plain characters that it converts whole, with nothing else set
// up), and whose conversion loop runs the family's full kernel;
// `stream_to_null`, the same for a one-shot conversion's text, which stops
// at the null character and comes with a handle and text. Each stage of a
// call stores the caller's positions and hands on by tail call, so that each
// run has every register to itself and saves none.
template <class K> struct entries {
  static stream_fn iconv;
  static stream_fn stream_to_null;
};

// The module's _icv_iconv is the `iconv` entry of the widest kernel family
// the processor runs, chosen when the module is loaded, and stream_to_null
// that family's (dispatch.cpp).
stream_fn stream_to_null;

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

// stream, stream_to_null: the scalar conversion alone (entries.h), behind
// the module's own _icv_iconv.

#endif

// Whether a vector kernel converts the runs of plain characters, so that the
// scalar run after it takes only what a kernel leaves: a tail shorter than a
// block, or nothing in front of a character to leave.
#if defined(ICV_BLOCK_X86) || defined(ICV_BLOCK_NEON)
constexpr bool KERNEL_RUNS = true;
#else
constexpr bool KERNEL_RUNS = false;
#endif

} // namespace icv::block

#endif
