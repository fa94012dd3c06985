/* A deliberately faulty module: built without _icv_iconvctl
 * (BAD_MISSING_CTL) or with interface version 2 (BAD_VERSION) for the loader
 * tests, which never call it; and for the converter tests, with handles whose
 * conversion makes no progress (BAD_STALL) or fails with an errno no
 * conversion should give (BAD_FAILS). */
#include <icv/icv.h>

#include <errno.h>

#ifdef BAD_VERSION
ICV_EXPORT const int32_t _lib_version = BAD_VERSION;
#else
ICV_EXPORT const int32_t _lib_version = 1;
#endif

ICV_EXPORT icv_state *_icv_open(void) { return ICV_BAD_HANDLE; }

#if defined(BAD_STALL) || defined(BAD_FAILS)
static icv_state the_handle;
#endif

ICV_EXPORT icv_state *_icv_open_attr(int32_t flags, void *reserved) {
  (void)flags;
  (void)reserved;
#if defined(BAD_STALL) || defined(BAD_FAILS)
  return &the_handle;
#else
  errno = ENOMEM;
  return ICV_BAD_HANDLE;
#endif
}

ICV_EXPORT void _icv_close(icv_state *handle) { (void)handle; }

ICV_EXPORT size_t _icv_iconv(icv_state *handle, char **inbuf,
                             size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft) {
  (void)handle;
  (void)inbuf;
  (void)inbytesleft;
  (void)outbuf;
  (void)outbytesleft;
#ifdef BAD_STALL
  return 0; /* success, and nothing consumed */
#else
  errno = EBADF;
  return (size_t)-1;
#endif
}

#ifndef BAD_MISSING_CTL
ICV_EXPORT int32_t _icv_iconvctl(icv_state *handle, int32_t request,
                                 int32_t *arg) {
  (void)handle;
  (void)request;
  (void)arg;
  errno = EINVAL;
  return -1;
}
#endif

ICV_EXPORT size_t _icv_iconvstr(const char *instr, size_t *inbytes,
                                char *outstr, size_t *outbytes, int32_t flags) {
  (void)instr;
  (void)inbytes;
  (void)outstr;
  (void)outbytes;
  (void)flags;
  errno = EINVAL;
  return (size_t)-1;
}
