// Seam for the block fast path of the stream conversion.
#ifndef ICV_MODULE_BLOCK_H
#define ICV_MODULE_BLOCK_H

#include <icv/icv.h>

#include <cstddef>
#include <cstdint>

namespace icv {

// The whole stream conversion of a call whose handle and input position are
// valid and which is not a reset: reads the caller's positions and counts,
// converts, and stores them back once.
size_t convert_stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                      char **outbuf, size_t *outbytesleft) noexcept;

namespace block {

// Where a run of conversion stopped: the first input byte and the first
// output byte it left. Returned in registers, so that a short call keeps its
// positions out of memory.
struct reached {
  const unsigned char *in;
  unsigned char *out;
};

// Converts a run of plain characters at `in`: valid characters, other than
// an 'I' or 'N' whose restore flag is set in `flags`, for which the output
// room holds their units. Stops before the first character it does not
// handle; never converts part of a character. Returns where it stopped, which
// may be where it started. The scalar step of the stream loop handles
// everything it leaves.
//
// `stream` takes the same call as `convert_stream`. Most calls of a stream
// are runs of plain characters that the block path converts whole: `stream`
// converts those with nothing else set up, and hands any other call to
// `convert_stream` from where the run stopped.
#if defined(ICV_BLOCK_FAST_PATH) && !defined(ICV_SCALAR_ONLY)
reached convert(uint32_t little_endian, uint32_t flags, const unsigned char *in,
                size_t inleft, unsigned char *out, size_t outleft) noexcept;
size_t stream(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
              size_t *outbytesleft) noexcept;
#else
inline reached convert(uint32_t, uint32_t, const unsigned char *in, size_t,
                       unsigned char *out, size_t) noexcept {
  return {in, out};
}
inline size_t stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                     char **outbuf, size_t *outbytesleft) noexcept {
  return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}
#endif

} // namespace block
} // namespace icv

#endif
