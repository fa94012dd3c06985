// Vector instruction levels of the running x86-64 processor, for the load-time
// selection (ifunc resolvers) of the vector kernels. Reads CPUID and XCR0
// only: no library call, no memory of its own, so it is safe to run while the
// dynamic linker is still relocating the module.
#ifndef ICV_COMMON_CPU_FEATURES_H
#define ICV_COMMON_CPU_FEATURES_H

#if defined(__x86_64__)

#include <cpuid.h>
#include <cstdint>

// The attributes of code that ifunc resolvers run: no sanitizer and no
// fuzzer coverage may instrument it, since their hooks are called through
// the PLT, which the dynamic linker may not have relocated yet (for the
// module's exported _icv_iconv it runs the resolver as it relocates the
// module).
#if defined(__clang__)
#define ICV_RESOLVER_CODE                                                      \
  no_sanitize("address", "undefined", "coverage"),                             \
      disable_sanitizer_instrumentation
#else
#define ICV_RESOLVER_CODE no_sanitize("address", "undefined")
#endif

namespace icv::cpu {

enum class level { sse2, avx2, avx512 };

// AVX2 needs the OS to save YMM state; the AVX-512 kernels use the BW, VL,
// VBMI and VBMI2 extensions and need opmask and ZMM state saved as well.
__attribute__((ICV_RESOLVER_CODE)) inline level detect_hardware() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  const unsigned max_leaf = eax;
  if (max_leaf < 7) {
    return level::sse2;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  const bool osxsave = (ecx >> 27 & 1u) != 0;
  const bool avx = (ecx >> 28 & 1u) != 0;
  if (!osxsave || !avx) {
    return level::sse2;
  }
  unsigned xcr0_lo = 0;
  unsigned xcr0_hi = 0;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0u));
  const uint64_t xcr0 = uint64_t{xcr0_hi} << 32 | xcr0_lo;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool ymm_state = (xcr0 & 0x6u) == 0x6u;
  const bool zmm_state = (xcr0 & 0xE6u) == 0xE6u;
  const bool avx2 = (ebx >> 5 & 1u) != 0;
  const bool bmi1 = (ebx >> 3 & 1u) != 0;
  const bool bmi2 = (ebx >> 8 & 1u) != 0;
  const bool avx512f = (ebx >> 16 & 1u) != 0;
  const bool avx512bw = (ebx >> 30 & 1u) != 0;
  const bool avx512vl = (ebx >> 31 & 1u) != 0;
  const bool vbmi = (ecx >> 1 & 1u) != 0;
  const bool vbmi2 = (ecx >> 6 & 1u) != 0;
  if (zmm_state && avx2 && bmi1 && bmi2 && avx512f && avx512bw && avx512vl &&
      vbmi && vbmi2) {
    return level::avx512;
  }
  if (ymm_state && avx2 && bmi1 && bmi2) {
    return level::avx2;
  }
  return level::sse2;
}

// The level the kernels use: the hardware's, capped by ICV_VECTOR_MAX (0 SSE2,
// 1 AVX2) in builds made to exercise the narrower kernels on wide machines.
__attribute__((ICV_RESOLVER_CODE)) inline level detect() {
  const level hw = detect_hardware();
#if defined(ICV_VECTOR_MAX)
  constexpr level cap = static_cast<level>(ICV_VECTOR_MAX);
  return hw < cap ? hw : cap;
#else
  return hw;
#endif
}

} // namespace icv::cpu

#endif

#endif
