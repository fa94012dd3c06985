// The floors the module's conversion is measured against: a truncating copy
// that writes the two low bytes of every input character's value, in
// UTF-16BE order, with one instruction set's vectors and no checks at all.
// It is what a conversion of BMP text costs at the least for its input and
// output sizes. Each copy converts whole blocks and leaves the few characters
// after the last one, which the benchmark does not time apart.
#ifndef ICV_BENCH_FLOORS_H
#define ICV_BENCH_FLOORS_H

#include <cstddef>

namespace icv_bench {

// Copies the low 16 bits of each of the `chars` characters at `in` (in byte
// order LE) to `out`, most significant byte first; returns the characters
// copied, a multiple of the block.
using trunc_fn = size_t(const unsigned char *in, size_t chars,
                        unsigned char *out, bool little_endian);

size_t trunc_sse2(const unsigned char *in, size_t chars, unsigned char *out,
                  bool little_endian);
size_t trunc_avx2(const unsigned char *in, size_t chars, unsigned char *out,
                  bool little_endian);
size_t trunc_avx512(const unsigned char *in, size_t chars, unsigned char *out,
                    bool little_endian);

} // namespace icv_bench

#endif
