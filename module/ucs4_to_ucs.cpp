// UTF-32 (in the module's default byte order unless a byte-order mark starts
// the text) to UTF-16BE: handle creation, the stream call and the module's
// thin control and one-shot entry points. The
// default order is big-endian, or little-endian where the build defines
// ICV_DEFAULT_LITTLE_ENDIAN as 1; either mark is consumed and sets the order
// of the rest of the text.
//
// A stream call goes one way: _icv_iconv is the front of the kernel family
// chosen at load (block/entries.h; on x86-64 the dynamic linker hands out the
// family's front itself as _icv_iconv), which ends a call without text,
// examines the mark of a text's first call, chooses the call's variant, runs
// the family's light run on the caller's positions, then its full run on what
// that leaves, and hands what remains to the conversion loop (stream.h),
// compiled in the family's file, which runs the family's kernel and the scalar
// run and takes each character they leave with the full step. A build without
// kernels runs the loop alone. The character reader and the loop are in
// stream.h.

#include <icv/icv.h>

#include <cerrno>
#include <cstdlib>

#include "stream.h"

#include "block/block.h"
#include "block/entries.h"
#include "chars.h"
#include "oneshot.h"

namespace {

// Capability word passed to the control helper: transliteration refused.
constexpr uint32_t CAPABILITY_WORD = ICV_CAP_NO_TRANSLITERATE;
// Zero bytes in one null character of UTF-32: a whole character.
constexpr int32_t NULL_WIDTH = static_cast<int32_t>(icv::chars::CHAR_BYTES);

} // namespace

extern "C" {

const int32_t _lib_version = ICV_INTERFACE_VERSION;

icv_state *_icv_open_attr(int32_t flags, void * /*reserved*/) {
  // malloc and every field set, rather than calloc: glibc's malloc takes a
  // block this small from the thread's cache, its calloc does not.
  void *record = std::malloc(sizeof(icv_state));
  if (record == nullptr) {
    errno = ENOMEM;
    return ICV_BAD_HANDLE;
  }
  icv_state *cd = static_cast<icv_state *>(record);
  *cd = icv_state{static_cast<uint32_t>(flags), 0, 0};
  return cd;
}

#if defined(ICV_SCALAR_ONLY)
// With kernels, each family's front is _icv_iconv (block/dispatch.cpp).
size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft,
                  char **outbuf, size_t *outbytesleft) {
  if (cd == nullptr) {
    return icv::block::no_handle();
  }
  if (icv::block::no_input(inbuf)) {
    return icv::block::reset(cd);
  }
  return icv::block::stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}
#endif

int32_t _icv_iconvctl(icv_state *cd, int32_t request, int32_t *arg) {
  if (cd == nullptr) {
    errno = EBADF;
    return -1;
  }
  return _icv_flag_action(&cd->flags, request, arg, CAPABILITY_WORD);
}

// The one-shot helper's conversion of a text that ends at its first null
// character, for this module's characters, which are one null character wide.
// The final call without input would only reset the handle, which the helper
// releases next, so the helper makes none after this conversion.
// The restore flags, which look ahead past a character, never reach a one-shot
// conversion; a handle with them converts through the null search.
size_t icv_iconv_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft,
                         int32_t nullwidth) {
  if (nullwidth != NULL_WIDTH || (cd->flags & icv::chars::RESTORE_FLAGS) != 0) {
    return ICV_NO_NULL_STOP;
  }
  return icv::block::stream_to_null(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
}

size_t _icv_iconvstr(const char *instr, size_t *inbytes, char *outstr,
                     size_t *outbytes, int32_t flags) {
  return _icv_ciconvstr(instr, inbytes, outstr, outbytes, flags, NULL_WIDTH);
}

} // extern "C"

__attribute__((cold)) size_t icv::block::no_handle() noexcept {
  errno = EBADF;
  return static_cast<size_t>(-1);
}
