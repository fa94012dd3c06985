// The kernel family of processors without vector kernels: converts nothing,
// so that the scalar run takes every character.

#include "block.h"
#include "stream.h"

#if !defined(ICV_BLOCK_X86) && !defined(ICV_BLOCK_NEON)

#include "entries.h"

namespace icv::block::portable {

struct kernel {
  template <bool LE, stopping STOP>
  static reached run(chars::cursor r, chars::stops) {
    return {r.in, r.out};
  }
};

} // namespace icv::block::portable

template struct icv::block::entries<icv::block::portable::kernel>;

#endif
