/*
 * icv_lookup_internal.h - helpers shared by the files of the lookup
 * library. Not part of its interface: hidden, like everything in it.
 */
#ifndef ICV_LOOKUP_INTERNAL_H
#define ICV_LOOKUP_INTERNAL_H

#include "icv_lookup.h"

#include <stddef.h>
#include <sys/stat.h>

/* 1 when the n bytes at a and b are equal without regard to ASCII case
 * (independent of the locale), else 0. */
int icv_lookup_caseeq(const char *a, const char *b, size_t n);

/* Opens path for reading when it is a regular file (or a link to one),
 * never waiting. On success *fd is the descriptor and *st the file's
 * status. Returns ICV_LOOKUP_OK, ICV_LOOKUP_NOT_FOUND (no such file),
 * ICV_LOOKUP_NOT_REGULAR or ICV_LOOKUP_IO (errno set). */
icv_lookup_rc icv_lookup_open_regular(const char *path, int *fd,
                                      struct stat *st);

#endif /* ICV_LOOKUP_INTERNAL_H */
