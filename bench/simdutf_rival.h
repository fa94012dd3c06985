// simdutf as a rival in the benchmark run, when the build is given a simdutf
// source tree (ICV_BENCH_SIMDUTF_DIR): its validating UTF-32 to UTF-16BE
// conversion, which reads characters in the host's byte order.
#ifndef ICV_BENCH_SIMDUTF_RIVAL_H
#define ICV_BENCH_SIMDUTF_RIVAL_H

#include <cstddef>

namespace icv_bench {

// Converts `chars` characters at `in` (host byte order, 4-byte aligned);
// returns the output bytes, or 0 for invalid input.
size_t simdutf_convert(const unsigned char *in, size_t chars,
                       unsigned char *out);

// The name of the kernel simdutf chose on this processor.
const char *simdutf_kernel();

} // namespace icv_bench

#endif
