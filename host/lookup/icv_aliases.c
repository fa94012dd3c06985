/*
 * icv_aliases.c - reading the alias list of a module directory. See
 * icv_lookup.h for the contract of each function.
 */
#define _GNU_SOURCE 1

#include "icv_lookup_internal.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Longest alias list line that is considered, newline not counted; longer
 * lines are skipped. */
#define ALIAS_LINE_MAX 511

/* Splits one alias line in place into its two fields. Returns 1 when the
 * line, comment removed, has exactly two fields. */
static int split_alias_line(char *line, char **alias, char **target) {
  char *hash = strchr(line, '#');
  if (hash != NULL)
    *hash = '\0';
  char *fields[3];
  int n = 0;
  char *p = line;
  while (n < 3) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
      ++p;
    if (*p == '\0')
      break;
    fields[n++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
      ++p;
    if (*p != '\0')
      *p++ = '\0';
  }
  if (n != 2)
    return 0;
  *alias = fields[0];
  *target = fields[1];
  return 1;
}

/* One line of an alias list being read. */
struct alias_line {
  char text[ALIAS_LINE_MAX + 1];
  size_t len;
  int overlong; /* more than ALIAS_LINE_MAX bytes: skipped */
  unsigned number;
};

/* Ends the line being read: passes it to fn when it is a pair. Returns what
 * fn returned, or 0. */
static int end_alias_line(struct alias_line *l,
                          int (*fn)(void *, const char *, const char *,
                                    unsigned),
                          void *ctx) {
  int rc = 0;
  ++l->number;
  char *alias, *target;
  l->text[l->len] = '\0';
  if (!l->overlong && split_alias_line(l->text, &alias, &target))
    rc = fn(ctx, alias, target, l->number);
  l->len = 0;
  l->overlong = 0;
  return rc;
}

/* Reads the alias list of dir, calling fn for each pair; *stopped receives
 * fn's nonzero result when it ended the reading. Read with read(2) through
 * a small buffer, so that nothing is allocated and the size limit holds
 * even for a file whose size the system does not know in advance. */
static icv_lookup_rc read_alias_list(const char *dir,
                                     int (*fn)(void *, const char *,
                                               const char *, unsigned),
                                     void *ctx, int *stopped) {
  *stopped = 0;
  char path[ICV_LOOKUP_PATH_MAX];
  if (icv_join_path(dir, ICV_ALIASES_FILE, path, sizeof path) != ICV_LOOKUP_OK)
    return ICV_LOOKUP_PATH_TOO_LONG;
  int fd;
  struct stat st;
  icv_lookup_rc rc = icv_lookup_open_regular(path, &fd, &st);
  if (rc != ICV_LOOKUP_OK)
    return rc;
  if (st.st_size > ICV_ALIASES_MAX) {
    close(fd);
    return ICV_LOOKUP_TOO_LARGE;
  }
  struct alias_line line;
  line.len = 0;
  line.overlong = 0;
  line.number = 0;
  char chunk[4096];
  size_t total = 0;
  while (*stopped == 0) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      rc = ICV_LOOKUP_IO;
      break;
    }
    if (n == 0) {
      if (line.len > 0 || line.overlong)
        *stopped = end_alias_line(&line, fn, ctx);
      break;
    }
    total += (size_t)n;
    if (total > ICV_ALIASES_MAX) {
      rc = ICV_LOOKUP_TOO_LARGE;
      break;
    }
    for (ssize_t i = 0; i < n && *stopped == 0; ++i) {
      if (chunk[i] == '\n')
        *stopped = end_alias_line(&line, fn, ctx);
      else if (line.len < ALIAS_LINE_MAX)
        line.text[line.len++] = chunk[i];
      else
        line.overlong = 1;
    }
  }
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int icv_alias_list(const char *dir,
                   int (*fn)(void *ctx, const char *alias, const char *target,
                             unsigned line),
                   void *ctx) {
  int stopped = 0;
  switch (read_alias_list(dir, fn, ctx, &stopped)) {
  case ICV_LOOKUP_OK:
    return stopped;
  case ICV_LOOKUP_NOT_FOUND:
    return 0;
  case ICV_LOOKUP_PATH_TOO_LONG:
    errno = ENAMETOOLONG;
    return -1;
  case ICV_LOOKUP_NOT_REGULAR:
    errno = EINVAL;
    return -1;
  case ICV_LOOKUP_TOO_LARGE:
    errno = EFBIG;
    return -1;
  default:
    return -1; /* errno from the failed call */
  }
}

/* State of one alias lookup over the lines of a list. */
struct alias_match {
  const char *name;
  size_t len;
  char target[ICV_NAME_MAX + 1];
  unsigned line;
  int have, exact, bad;
};

static int match_alias(void *ctx, const char *alias, const char *target,
                       unsigned line) {
  struct alias_match *m = ctx;
  if (strlen(alias) != m->len || !icv_lookup_caseeq(alias, m->name, m->len))
    return 0;
  int is_exact = memcmp(alias, m->name, m->len) == 0;
  if (m->have && !is_exact)
    return 0; /* the first case-insensitive match stands */
  size_t tn = strlen(target);
  m->have = 1;
  m->exact = is_exact;
  m->line = line;
  m->bad = icv_name_check(target, tn, NULL) != ICV_LOOKUP_OK;
  if (!m->bad)
    memcpy(m->target, target, tn + 1);
  return is_exact; /* an exact match ends the search */
}

icv_lookup_rc icv_alias_lookup(const char *dir, const char *name, size_t len,
                               char *target, size_t target_size,
                               unsigned *line) {
  struct alias_match m;
  memset(&m, 0, sizeof m);
  m.name = name;
  m.len = len;
  int stopped;
  const icv_lookup_rc rc = read_alias_list(dir, match_alias, &m, &stopped);
  if (rc != ICV_LOOKUP_OK && rc != ICV_LOOKUP_NOT_FOUND)
    return rc;
  if (!m.have)
    return ICV_LOOKUP_NOT_FOUND;
  if (m.bad) {
    if (line != NULL)
      *line = m.line;
    return ICV_LOOKUP_BAD_ALIAS;
  }
  size_t tn = strlen(m.target);
  if (tn + 1 > target_size)
    return ICV_LOOKUP_PATH_TOO_LONG;
  memcpy(target, m.target, tn + 1);
  return ICV_LOOKUP_OK;
}
