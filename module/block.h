// Seam for the block fast path of the stream conversion.
#ifndef ICV_MODULE_BLOCK_H
#define ICV_MODULE_BLOCK_H

#include <cstddef>
#include <cstdint>

namespace icv::block {

// Converts a run of plain characters at `in`: valid characters, other than
// an 'I' or 'N' whose restore flag is set in `flags`, for which the output
// room holds their units. Stops before the first character it does not
// handle; never converts part of a character. Advances `in` and `out` and
// lowers both counts by what it converted, which may be nothing. The scalar
// step of the stream loop handles everything it leaves.
#if defined(ICV_BLOCK_FAST_PATH) && !defined(ICV_SCALAR_ONLY)
void convert(uint32_t little_endian, uint32_t flags, const unsigned char *&in,
             size_t &inleft, unsigned char *&out, size_t &outleft) noexcept;
#else
inline void convert(uint32_t, uint32_t, const unsigned char *&, size_t &,
                    unsigned char *&, size_t &) noexcept {}
#endif

} // namespace icv::block

#endif
