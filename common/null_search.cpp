// Vector null-character search for null characters of 2 and 4 bytes: compares
// 64 or 128 input bytes at a time with zero, then finds the first unit that
// is all zero. On x86-64 the kernel (AVX-512, AVX2 or the SSE2 baseline) is
// chosen once, when the module is loaded, by an ifunc resolver.

#include "null_search.h"

#include <cstdint>

#if defined(__x86_64__) && !defined(ICV_VECTOR_PORTABLE)
#include <immintrin.h>

#include "cpu_features.h"

namespace icv {
namespace {

// A 64-bit mask with one bit per byte that belongs to an all-zero unit; the
// first set bit is then the first byte of the first null character, since
// units start at multiples of the width from the start of the text.
inline size_t first_null(uint64_t zero_bytes, size_t off) {
  return off + static_cast<size_t>(__builtin_ctzll(zero_bytes));
}

template <unsigned W> __m128i sse2_zero_units(__m128i v) {
  if constexpr (W == 4) {
    return _mm_cmpeq_epi32(v, _mm_setzero_si128());
  } else {
    return _mm_cmpeq_epi16(v, _mm_setzero_si128());
  }
}

template <unsigned W>
size_t sse2_search(const unsigned char *text, size_t len) {
  size_t off = 0;
  for (; len - off >= 64; off += 64) {
    const unsigned char *p = text + off;
    const __m128i z0 = sse2_zero_units<W>(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    const __m128i z1 = sse2_zero_units<W>(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
    const __m128i z2 = sse2_zero_units<W>(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
    const __m128i z3 = sse2_zero_units<W>(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
    const __m128i any =
        _mm_or_si128(_mm_or_si128(z0, z1), _mm_or_si128(z2, z3));
    if (_mm_movemask_epi8(any) != 0) {
      const uint64_t bits =
          uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(z0))} |
          uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(z1))} << 16 |
          uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(z2))} << 32 |
          uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(z3))} << 48;
      return first_null(bits, off);
    }
  }
  return find_null_from(text, off, len, W);
}

template <unsigned W>
__attribute__((target("avx2"))) inline __m256i avx2_zero_units(__m256i v) {
  if constexpr (W == 4) {
    return _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
  } else {
    return _mm256_cmpeq_epi16(v, _mm256_setzero_si256());
  }
}

template <unsigned W>
__attribute__((target("avx2"))) size_t avx2_search(const unsigned char *text,
                                                   size_t len) {
  size_t off = 0;
  for (; len - off >= 128; off += 128) {
    const unsigned char *p = text + off;
    const __m256i z0 = avx2_zero_units<W>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    const __m256i z1 = avx2_zero_units<W>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)));
    const __m256i z2 = avx2_zero_units<W>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64)));
    const __m256i z3 = avx2_zero_units<W>(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 96)));
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(z0, z1), _mm256_or_si256(z2, z3));
    if (!_mm256_testz_si256(any, any)) {
      const uint64_t low =
          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(z0))} |
          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(z1))} << 32;
      if (low != 0) {
        return first_null(low, off);
      }
      const uint64_t high =
          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(z2))} |
          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(z3))} << 32;
      return first_null(high, off + 64);
    }
  }
  return find_null_from(text, off, len, W);
}

#define ICV_NULL_AVX512 "avx512f,avx512bw,bmi,bmi2"

// One mask bit per unit here, not per byte.
template <unsigned W>
__attribute__((target(ICV_NULL_AVX512))) inline uint64_t
avx512_zero_units(__m512i v) {
  if constexpr (W == 4) {
    return _mm512_cmpeq_epi32_mask(v, _mm512_setzero_si512());
  } else {
    return _mm512_cmpeq_epi16_mask(v, _mm512_setzero_si512());
  }
}

template <unsigned W>
__attribute__((target(ICV_NULL_AVX512))) size_t
avx512_search(const unsigned char *text, size_t len) {
  size_t off = 0;
  for (; len - off >= 256; off += 256) {
    const unsigned char *p = text + off;
    const __m512i v0 = _mm512_loadu_si512(p);
    const __m512i v1 = _mm512_loadu_si512(p + 64);
    const __m512i v2 = _mm512_loadu_si512(p + 128);
    const __m512i v3 = _mm512_loadu_si512(p + 192);
    // The unsigned minimum of four units is zero exactly when one of them
    // is, so one test covers the four vectors.
    // (The zero-masked minimum with every lane selected is the plain one; the
    // unmasked intrinsic trips a false uninitialized-value warning in g++ 12.)
    __m512i low;
    if constexpr (W == 4) {
      const __mmask16 all = 0xFFFF;
      low = _mm512_maskz_min_epu32(all, _mm512_maskz_min_epu32(all, v0, v1),
                                   _mm512_maskz_min_epu32(all, v2, v3));
    } else {
      const __mmask32 all = 0xFFFFFFFFu;
      low = _mm512_maskz_min_epu16(all, _mm512_maskz_min_epu16(all, v0, v1),
                                   _mm512_maskz_min_epu16(all, v2, v3));
    }
    if (avx512_zero_units<W>(low) != 0) {
      const __m512i vs[4] = {v0, v1, v2, v3};
      for (unsigned i = 0; i < 4; ++i) {
        const uint64_t hit = avx512_zero_units<W>(vs[i]);
        if (hit != 0) {
          return off + 64 * i + W * static_cast<size_t>(__builtin_ctzll(hit));
        }
      }
    }
  }
  return find_null_from(text, off, len, W);
}

using search_fn = size_t(const unsigned char *, size_t, unsigned);

template <size_t (*K2)(const unsigned char *, size_t),
          size_t (*K4)(const unsigned char *, size_t)>
size_t by_width(const unsigned char *text, size_t len, unsigned width) {
  if (width == 4) {
    return K4(text, len);
  }
  if (width == 2) {
    return K2(text, len);
  }
  return find_null_from(text, 0, len, width);
}

} // namespace
} // namespace icv

// Runs once, while the dynamic linker relocates the module (see
// module/block/dispatch.cpp).
extern "C" __attribute__((visibility("hidden"), ICV_RESOLVER_CODE))
icv::search_fn *
icv_null_search_resolve() {
  using namespace icv;
  switch (cpu::detect()) {
  case cpu::level::avx512:
    return by_width<avx512_search<2>, avx512_search<4>>;
  case cpu::level::avx2:
    return by_width<avx2_search<2>, avx2_search<4>>;
  case cpu::level::sse2:
    break;
  }
  return by_width<sse2_search<2>, sse2_search<4>>;
}

namespace icv {
size_t find_null_units(const unsigned char *text, size_t len, unsigned width)
    __attribute__((ifunc("icv_null_search_resolve")));
} // namespace icv

#else

namespace icv {
size_t find_null_units(const unsigned char *text, size_t len, unsigned width) {
  return find_null_portable(text, len, width);
}
} // namespace icv

#endif
