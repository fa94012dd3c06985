/* Module files that convert nothing: built with FAKE_VERSION 2, one of
 * another interface version, which the bridge must refuse before calling
 * anything; built with FAKE_VERSION 1, one whose every open runs out of
 * memory. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT extern const int32_t _lib_version;
const int32_t _lib_version = FAKE_VERSION;

EXPORT void *_icv_open_attr(int32_t flags, void *reserved) {
  (void)flags;
  (void)reserved;
  errno = ENOMEM;
  return (void *)~(uintptr_t)0;
}

EXPORT void _icv_close(void *handle) { (void)handle; }

EXPORT size_t _icv_iconv(void *handle, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft) {
  (void)handle;
  (void)inbuf;
  (void)inbytesleft;
  (void)outbuf;
  (void)outbytesleft;
  errno = EBADF;
  return (size_t)-1;
}
