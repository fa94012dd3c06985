/*
 * icv_lookup_base.c - what the lookup, the alias reader and the module-file
 * check all stand on: the rules for encoding names, comparison without
 * regard to ASCII case, and opening a regular file without waiting. It
 * calls nothing of theirs. See icv_lookup.h and icv_lookup_internal.h for
 * the contract of each function.
 */
#define _GNU_SOURCE 1

#include "icv_lookup_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
}

static unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

int icv_lookup_caseeq(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower((unsigned char)a[i]) != ascii_lower((unsigned char)b[i]))
      return 0;
  }
  return 1;
}

icv_lookup_rc icv_name_check(const char *name, size_t len, size_t *bad_at) {
  size_t at = 0;
  icv_lookup_rc rc = ICV_LOOKUP_OK;
  if (len == 0) {
    rc = ICV_LOOKUP_NAME_EMPTY;
  } else if (len > ICV_NAME_MAX) {
    rc = ICV_LOOKUP_NAME_TOO_LONG;
    at = ICV_NAME_MAX;
  } else if (name[0] == '.') {
    rc = ICV_LOOKUP_NAME_DOT;
  } else {
    for (size_t i = 0; i < len; ++i) {
      if (!is_name_byte((unsigned char)name[i])) {
        rc = ICV_LOOKUP_NAME_BAD_BYTE;
        at = i;
        break;
      }
    }
  }
  if (rc != ICV_LOOKUP_OK && bad_at != NULL)
    *bad_at = at;
  return rc;
}

/* The file is looked at first, so that no device or FIFO is opened at all,
 * and once more when open, in case it was replaced in between; O_NONBLOCK
 * keeps even that open from waiting for a FIFO's writer. */
icv_lookup_rc icv_lookup_open_regular(const char *path, int *fd,
                                      struct stat *st) {
  *fd = -1;
  if (stat(path, st) != 0)
    return (errno == ENOENT || errno == ENOTDIR) ? ICV_LOOKUP_NOT_FOUND
                                                 : ICV_LOOKUP_IO;
  if (!S_ISREG(st->st_mode))
    return ICV_LOOKUP_NOT_REGULAR;
  int f = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f < 0)
    return (errno == ENOENT || errno == ENOTDIR) ? ICV_LOOKUP_NOT_FOUND
                                                 : ICV_LOOKUP_IO;
  icv_lookup_rc rc = ICV_LOOKUP_OK;
  if (fstat(f, st) != 0)
    rc = ICV_LOOKUP_IO;
  else if (!S_ISREG(st->st_mode))
    rc = ICV_LOOKUP_NOT_REGULAR;
  if (rc != ICV_LOOKUP_OK) {
    const int err = errno;
    close(f);
    errno = err;
    return rc;
  }
  *fd = f;
  return ICV_LOOKUP_OK;
}
