// The kernel family of a module, chosen once, when the module is loaded: on
// x86-64 by ifunc resolvers, AVX-512 (BW, VL, VBMI, VBMI2), AVX2, or the SSE2
// baseline. On aarch64, where Advanced SIMD is baseline, the NEON family is
// chosen at compile time; elsewhere the portable family.

#include "block.h"

#if defined(ICV_BLOCK_X86)

#include "cpu_features.h"

namespace icv::block {
namespace {

// The entry of the widest kernel family the processor runs.
template <typename F>
__attribute__((always_inline, ICV_RESOLVER_CODE)) inline F *
for_processor(F *avx512, F *avx2, F *sse2) {
  switch (cpu::detect()) {
  case cpu::level::avx512:
    return avx512;
  case cpu::level::avx2:
    return avx2;
  case cpu::level::sse2:
    break;
  }
  return sse2;
}

} // namespace
} // namespace icv::block

// Run by the dynamic linker as it binds the entries: while it relocates the
// module, and for the exported _icv_iconv on each lookup of the name (dlsym),
// which then hands out the chosen family's front itself. They have C
// linkage so that the ifuncs can name them with either compiler; hidden
// visibility and the version script keep them out of the module's exports.
#define ICV_RESOLVER(name, type, entry)                                        \
  extern "C" __attribute__((visibility("hidden"), ICV_RESOLVER_CODE)) type *   \
  name() {                                                                     \
    using namespace icv::block;                                                \
    return for_processor(entries<avx512::kernel>::entry,                       \
                         entries<avx2::kernel>::entry,                         \
                         entries<sse2::kernel>::entry);                        \
  }

ICV_RESOLVER(icv_iconv_resolve, icv::block::stream_fn, iconv)
ICV_RESOLVER(icv_stream_to_null_resolve, icv::block::stream_fn, stream_to_null)

#undef ICV_RESOLVER

#if defined(ICV_KERNEL_PROBE)
// The family whose entries the resolvers hand the dynamic linker: both
// from one family, or "mixed". Only the kernels' test builds export it.
extern "C" __attribute__((visibility("default"))) const char *
_icv_test_kernel_family() {
  using namespace icv::block;
  const auto is = []<class K>(K *) {
    return icv_iconv_resolve() == entries<K>::iconv &&
           icv_stream_to_null_resolve() == entries<K>::stream_to_null;
  };
  if (is(static_cast<avx512::kernel *>(nullptr))) {
    return "avx512";
  }
  if (is(static_cast<avx2::kernel *>(nullptr))) {
    return "avx2";
  }
  if (is(static_cast<sse2::kernel *>(nullptr))) {
    return "sse2";
  }
  return "mixed";
}
#endif

// A host's call of _icv_iconv goes straight to the family's front: the
// module has no function of that name in between.
extern "C" size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft,
                             char **outbuf, size_t *outbytesleft)
    __attribute__((ifunc("icv_iconv_resolve")));

namespace icv::block {

size_t stream_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                      char **outbuf, size_t *outbytesleft) noexcept
    __attribute__((ifunc("icv_stream_to_null_resolve")));

} // namespace icv::block

#else

namespace icv::block {

#if defined(ICV_BLOCK_NEON)
using family = neon::kernel;
#else
using family = portable::kernel;
#endif

} // namespace icv::block

extern "C" size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft,
                             char **outbuf, size_t *outbytesleft) {
  return icv::block::entries<icv::block::family>::iconv(cd, inbuf, inbytesleft,
                                                        outbuf, outbytesleft);
}

namespace icv::block {

size_t stream_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                      char **outbuf, size_t *outbytesleft) noexcept {
  return entries<family>::stream_to_null(cd, inbuf, inbytesleft, outbuf,
                                         outbytesleft);
}

} // namespace icv::block

#if defined(ICV_KERNEL_PROBE)
// The family chosen at compile time, for the kernels' test builds.
extern "C" __attribute__((visibility("default"))) const char *
_icv_test_kernel_family() {
#if defined(ICV_BLOCK_NEON)
  return "neon";
#else
  return "portable";
#endif
}
#endif

#endif
