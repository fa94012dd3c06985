/*
 * icv_lookup.c - module search path, name rules, aliases and file matching.
 * See icv_lookup.h for the contract of each function.
 */
#define _GNU_SOURCE 1

#include "icv_lookup.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

/* Longest "FROM+TO.so" file name, terminating null included. */
#define FILE_NAME_MAX (2 * ICV_NAME_MAX + 5)

/* Longest alias list line that is considered, newline not counted; longer
 * lines are skipped. */
#define ALIAS_LINE_MAX 511

const char *icv_lookup_strerror(icv_lookup_rc rc) {
  switch (rc) {
  case ICV_LOOKUP_OK:
    return "success";
  case ICV_LOOKUP_NAME_EMPTY:
    return "empty encoding name";
  case ICV_LOOKUP_NAME_TOO_LONG:
    return "encoding name longer than 64 bytes";
  case ICV_LOOKUP_NAME_DOT:
    return "encoding name starts with '.'";
  case ICV_LOOKUP_NAME_BAD_BYTE:
    return "encoding name holds a byte other than letters, digits and ._:-";
  case ICV_LOOKUP_NOT_FOUND:
    return "not found";
  case ICV_LOOKUP_AMBIGUOUS:
    return "ambiguous module name (files differ only in case)";
  case ICV_LOOKUP_BAD_ALIAS:
    return "alias target is not a valid encoding name";
  case ICV_LOOKUP_PATH_TOO_LONG:
    return "path too long";
  case ICV_LOOKUP_NO_MEMORY:
    return "out of memory";
  case ICV_LOOKUP_BAD_DIR:
    return "not a usable directory";
  case ICV_LOOKUP_IO:
    return "read error";
  case ICV_LOOKUP_NOT_REGULAR:
    return "not a regular file";
  case ICV_LOOKUP_TOO_LARGE:
    return "alias list larger than 65536 bytes";
  case ICV_LOOKUP_BAD_MODULE:
    return "not a loadable module file";
  }
  return "unknown error";
}

static int is_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
}

static unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

/* Compares n bytes without regard to ASCII case (independent of locale). */
static int ascii_caseeq(const char *a, const char *b, size_t n) {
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

/* Length of dir without trailing slashes, keeping a lone "/". */
static size_t trimmed_len(const char *dir) {
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/')
    --n;
  return n;
}

/* Appends dir[0..n) to the path being built unless it is already there. */
static void add_dir(icv_search_path *sp, char **cursor, const char *dir,
                    size_t n) {
  for (size_t i = 0; i < sp->count; ++i) {
    if (strlen(sp->dirs[i]) == n && memcmp(sp->dirs[i], dir, n) == 0)
      return;
  }
  memcpy(*cursor, dir, n);
  (*cursor)[n] = '\0';
  sp->dirs[sp->count++] = *cursor;
  *cursor += n + 1;
}

icv_lookup_rc icv_search_path_init(icv_search_path *sp, const char *caller_dir,
                                   const char *default_dir, unsigned flags) {
  sp->dirs = NULL;
  sp->count = 0;
  sp->flags = flags & ICV_PATH_SKIP_BAD_ALIASES;
  sp->storage_ = NULL;

  char caller_real[PATH_MAX];
  if (caller_dir != NULL) {
    if (realpath(caller_dir, caller_real) == NULL)
      return ICV_LOOKUP_BAD_DIR;
    struct stat st;
    if (stat(caller_real, &st) != 0)
      return ICV_LOOKUP_BAD_DIR;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return ICV_LOOKUP_BAD_DIR;
    }
  }
  const char *env =
      (flags & ICV_PATH_NO_ENV) ? NULL : secure_getenv(ICV_MODULE_PATH_ENV);
  if (default_dir != NULL && default_dir[0] != '/')
    default_dir = NULL;

  /* One block: the pointer array, then every string. */
  size_t max_dirs = 2, chars = 0;
  if (caller_dir != NULL)
    chars += strlen(caller_real) + 1;
  if (env != NULL) {
    chars += strlen(env) + 1;
    for (const char *p = env; *p != '\0'; ++p)
      max_dirs += (*p == ':');
    max_dirs += 1;
  }
  if (default_dir != NULL)
    chars += strlen(default_dir) + 1;
  if (max_dirs > (SIZE_MAX - chars) / sizeof(char *))
    return ICV_LOOKUP_NO_MEMORY;
  char *block = malloc(max_dirs * sizeof(char *) + chars);
  if (block == NULL)
    return ICV_LOOKUP_NO_MEMORY;
  sp->storage_ = block;
  sp->dirs = (const char **)(void *)block;
  char *cursor = block + max_dirs * sizeof(char *);

  if (caller_dir != NULL)
    add_dir(sp, &cursor, caller_real, trimmed_len(caller_real));
  if (env != NULL) {
    const char *p = env;
    for (;;) {
      const char *end = strchr(p, ':');
      size_t n = end ? (size_t)(end - p) : strlen(p);
      /* Empty and relative entries would make the lookup depend on the
       * current directory: ignored. */
      if (n > 0 && p[0] == '/') {
        size_t t = n;
        while (t > 1 && p[t - 1] == '/')
          --t;
        add_dir(sp, &cursor, p, t);
      }
      if (end == NULL)
        break;
      p = end + 1;
    }
  }
  if (default_dir != NULL)
    add_dir(sp, &cursor, default_dir, trimmed_len(default_dir));
  return ICV_LOOKUP_OK;
}

void icv_search_path_free(icv_search_path *sp) {
  free(sp->storage_);
  sp->storage_ = NULL;
  sp->dirs = NULL;
  sp->count = 0;
  sp->flags = 0;
}

icv_lookup_rc icv_join_path(const char *dir, const char *file, char *out,
                            size_t out_size) {
  size_t dn = strlen(dir), fn = strlen(file);
  int slash = dn == 0 || dir[dn - 1] != '/';
  size_t need = dn + (size_t)slash + fn + 1;
  if (out_size < need) {
    if (out_size > 0)
      out[0] = '\0';
    return ICV_LOOKUP_PATH_TOO_LONG;
  }
  memcpy(out, dir, dn);
  if (slash)
    out[dn] = '/';
  memcpy(out + dn + (size_t)slash, file, fn + 1);
  return ICV_LOOKUP_OK;
}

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

/* Opens path for reading when it is a regular file (or a link to one).
 * The file is looked at first, so that no device or FIFO is opened at all,
 * and once more when open, in case it was replaced in between; O_NONBLOCK
 * keeps even that open from waiting for a FIFO's writer. On success *fd is
 * the descriptor and *st the file's status. Returns ICV_LOOKUP_OK,
 * ICV_LOOKUP_NOT_FOUND (no such file), ICV_LOOKUP_NOT_REGULAR or
 * ICV_LOOKUP_IO (errno set). */
static icv_lookup_rc open_regular(const char *path, int *fd, struct stat *st) {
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
  icv_lookup_rc rc = open_regular(path, &fd, &st);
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
  if (strlen(alias) != m->len || !ascii_caseeq(alias, m->name, m->len))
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

/* 1 when the entry name of directory d is a regular file or a link to one. */
static int is_regular_at(DIR *d, const char *name) {
  struct stat st;
  return fstatat(dirfd(d), name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

icv_lookup_rc icv_find_in_dir(const char *dir, const char *from, const char *to,
                              char *file, size_t file_size) {
  char want[FILE_NAME_MAX];
  size_t fl = strlen(from), tl = strlen(to);
  if (fl > ICV_NAME_MAX || tl > ICV_NAME_MAX)
    return ICV_LOOKUP_NOT_FOUND;
  memcpy(want, from, fl);
  want[fl] = '+';
  memcpy(want + fl + 1, to, tl);
  memcpy(want + fl + 1 + tl, ".so", 4);
  size_t wl = fl + tl + 4;

  DIR *d = opendir(dir);
  if (d == NULL)
    return ICV_LOOKUP_NOT_FOUND;
  char first[FILE_NAME_MAX];
  size_t matches = 0;
  int exact = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    const char *n = e->d_name;
    if (strlen(n) != wl || memcmp(n + wl - 3, ".so", 3) != 0 ||
        !ascii_caseeq(n, want, wl - 3))
      continue;
    if (!is_regular_at(d, n))
      continue;
    if (memcmp(n, want, wl) == 0) {
      exact = 1;
      break;
    }
    if (matches++ == 0)
      memcpy(first, n, wl + 1);
  }
  closedir(d);

  const char *pick;
  if (exact)
    pick = want;
  else if (matches == 1)
    pick = first;
  else if (matches == 0)
    return ICV_LOOKUP_NOT_FOUND;
  else
    return ICV_LOOKUP_AMBIGUOUS;
  if (wl + 1 > file_size)
    return ICV_LOOKUP_PATH_TOO_LONG;
  memcpy(file, pick, wl + 1);
  return ICV_LOOKUP_OK;
}

icv_lookup_rc icv_resolve(const icv_search_path *sp, const char *from,
                          size_t from_len, const char *to, size_t to_len,
                          icv_resolved *out, int *which, unsigned *line) {
  const char *names[2] = {from, to};
  size_t lens[2] = {from_len, to_len};
  char *canon[2] = {out->from, out->to};
  out->path[0] = '\0';
  out->dir_index = 0;

  for (int i = 0; i < 2; ++i) {
    icv_lookup_rc rc = icv_name_check(names[i], lens[i], NULL);
    if (rc != ICV_LOOKUP_OK) {
      if (which != NULL)
        *which = i;
      return rc;
    }
  }
  for (int i = 0; i < 2; ++i) {
    memcpy(canon[i], names[i], lens[i]);
    canon[i][lens[i]] = '\0';
    for (size_t d = 0; d < sp->count; ++d) {
      icv_lookup_rc rc = icv_alias_lookup(sp->dirs[d], names[i], lens[i],
                                          canon[i], ICV_NAME_MAX + 1, line);
      if (rc == ICV_LOOKUP_OK)
        break;
      if ((rc == ICV_LOOKUP_NOT_REGULAR || rc == ICV_LOOKUP_TOO_LARGE) &&
          (sp->flags & ICV_PATH_SKIP_BAD_ALIASES))
        continue;
      if (rc != ICV_LOOKUP_NOT_FOUND) {
        if (which != NULL)
          *which = i;
        out->dir_index = d;
        return rc;
      }
    }
  }
  for (size_t d = 0; d < sp->count; ++d) {
    char file[FILE_NAME_MAX];
    icv_lookup_rc rc =
        icv_find_in_dir(sp->dirs[d], out->from, out->to, file, sizeof file);
    if (rc == ICV_LOOKUP_NOT_FOUND)
      continue;
    if (rc != ICV_LOOKUP_OK)
      return rc;
    out->dir_index = d;
    return icv_join_path(sp->dirs[d], file, out->path, sizeof out->path);
  }
  return ICV_LOOKUP_NOT_FOUND;
}

/* This build's ELF class, byte order and machine, which a module must
 * share. On a machine missing from the list the machine is left to dlopen,
 * which refuses a foreign one with a message of its own. */
#if __ELF_NATIVE_CLASS == 64
#define OWN_CLASS ELFCLASS64
#else
#define OWN_CLASS ELFCLASS32
#endif
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define OWN_DATA ELFDATA2MSB
#else
#define OWN_DATA ELFDATA2LSB
#endif
#if defined(__x86_64__)
#define OWN_MACHINE EM_X86_64
#elif defined(__i386__)
#define OWN_MACHINE EM_386
#elif defined(__aarch64__)
#define OWN_MACHINE EM_AARCH64
#elif defined(__arm__)
#define OWN_MACHINE EM_ARM
#elif defined(__s390__)
#define OWN_MACHINE EM_S390
#elif defined(__powerpc64__)
#define OWN_MACHINE EM_PPC64
#elif defined(__powerpc__)
#define OWN_MACHINE EM_PPC
#elif defined(__riscv)
#define OWN_MACHINE EM_RISCV
#elif defined(__mips__)
#define OWN_MACHINE EM_MIPS
#elif defined(__loongarch__) && defined(EM_LOONGARCH)
#define OWN_MACHINE EM_LOONGARCH
#endif

/* Stores the sentence of a refusal in why (when not null) and returns rc. */
__attribute__((format(printf, 4, 5))) static icv_lookup_rc
say(icv_lookup_rc rc, char *why, size_t why_size, const char *fmt, ...) {
  if (why != NULL && why_size > 0) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
  }
  return rc;
}

/* A read error, in the system's words. */
static icv_lookup_rc say_errno(char *why, size_t why_size) {
  const int err = errno;
  char buf[128];
  icv_lookup_rc rc =
      say(ICV_LOOKUP_IO, why, why_size, "%s", strerror_r(err, buf, sizeof buf));
  errno = err;
  return rc;
}

/* Reads exactly n bytes at offset: n, fewer at the end of the file, or -1. */
static ssize_t read_at(int fd, void *buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, (char *)buf + got, n - got, (off_t)(offset + got));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return -1;
    if (r == 0)
      break;
    got += (size_t)r;
  }
  return (ssize_t)got;
}

/* a + b, or UINT64_MAX when that does not fit. */
static uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

static unsigned class_bits(unsigned char c) {
  return c == ELFCLASS64 ? 64 : c == ELFCLASS32 ? 32 : 0;
}

static const char *order_name(unsigned char d) {
  return d == ELFDATA2LSB   ? "little-endian"
         : d == ELFDATA2MSB ? "big-endian"
                            : "unknown";
}

/* The checks of icv_check_module_file on the open file of size bytes. */
static icv_lookup_rc check_elf(int fd, uint64_t size, char *why,
                               size_t why_size) {
  const icv_lookup_rc bad = ICV_LOOKUP_BAD_MODULE;
  ElfW(Ehdr) eh;
  const ssize_t got = read_at(fd, &eh, sizeof eh, 0);
  if (got < 0)
    return say_errno(why, why_size);
  if ((size_t)got < SELFMAG || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return say(bad, why, why_size, "not an ELF file");
  if ((size_t)got < sizeof eh)
    return say(bad, why, why_size, "too short for an ELF header (%zu bytes)",
               (size_t)got);
  if (eh.e_ident[EI_CLASS] != OWN_CLASS)
    return say(bad, why, why_size,
               "ELF class of %u-bit objects, this machine's is %u-bit",
               class_bits(eh.e_ident[EI_CLASS]), class_bits(OWN_CLASS));
  if (eh.e_ident[EI_DATA] != OWN_DATA)
    return say(bad, why, why_size, "%s ELF file, this machine is %s",
               order_name(eh.e_ident[EI_DATA]), order_name(OWN_DATA));
  if (eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_version != EV_CURRENT)
    return say(bad, why, why_size, "unknown ELF version %u",
               (unsigned)eh.e_version);
  if (eh.e_type != ET_DYN)
    return say(bad, why, why_size, "not a shared object (ELF type %u)",
               (unsigned)eh.e_type);
#ifdef OWN_MACHINE
  if (eh.e_machine != OWN_MACHINE)
    return say(bad, why, why_size,
               "built for another machine (ELF machine %u, this one is %u)",
               (unsigned)eh.e_machine, (unsigned)OWN_MACHINE);
#endif
  if (eh.e_phentsize != sizeof(ElfW(Phdr)))
    return say(bad, why, why_size,
               "program header entries of %u bytes, expected %zu",
               (unsigned)eh.e_phentsize, sizeof(ElfW(Phdr)));
  if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM)
    return say(bad, why, why_size, "no usable program header table");
  const uint64_t table_end =
      add_sat(eh.e_phoff, (uint64_t)eh.e_phnum * sizeof(ElfW(Phdr)));
  if (table_end > size)
    return say(bad, why, why_size,
               "truncated: the program headers end at byte %ju, past the end "
               "of the file (%ju bytes)",
               (uintmax_t)table_end, (uintmax_t)size);

  ElfW(Phdr) ph[16];
  unsigned loads = 0;
  for (unsigned i = 0; i < eh.e_phnum; i += 16) {
    const unsigned n = eh.e_phnum - i < 16 ? eh.e_phnum - i : 16;
    const ssize_t r =
        read_at(fd, ph, n * sizeof ph[0], eh.e_phoff + i * sizeof ph[0]);
    if (r < 0)
      return say_errno(why, why_size);
    if ((size_t)r < n * sizeof ph[0]) /* the file shrank meanwhile */
      return say(bad, why, why_size, "truncated while being read");
    for (unsigned k = 0; k < n; ++k) {
      if (ph[k].p_type != PT_LOAD)
        continue;
      ++loads;
      const uint64_t end = add_sat(ph[k].p_offset, ph[k].p_filesz);
      if (end > size)
        return say(bad, why, why_size,
                   "truncated: a loadable segment ends at byte %ju, past the "
                   "end of the file (%ju bytes)",
                   (uintmax_t)end, (uintmax_t)size);
    }
  }
  if (loads == 0)
    return say(bad, why, why_size, "no loadable segment");
  return ICV_LOOKUP_OK;
}

icv_lookup_rc icv_check_module_file(const char *path, char *why,
                                    size_t why_size) {
  int fd;
  struct stat st;
  icv_lookup_rc rc = open_regular(path, &fd, &st);
  if (rc == ICV_LOOKUP_NOT_REGULAR)
    return say(ICV_LOOKUP_BAD_MODULE, why, why_size, "not a regular file");
  if (rc != ICV_LOOKUP_OK)
    return say_errno(why, why_size);
  rc = check_elf(fd, (uint64_t)st.st_size, why, why_size);
  const int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int icv_parse_module_file(const char *file, char *from, char *to) {
  size_t n = strlen(file);
  if (n < 4 || memcmp(file + n - 3, ".so", 3) != 0)
    return 0;
  const char *plus = memchr(file, '+', n - 3);
  if (plus == NULL || memchr(plus + 1, '+', (size_t)(file + n - 3 - plus - 1)))
    return 0;
  size_t fl = (size_t)(plus - file), tl = n - 3 - fl - 1;
  if (icv_name_check(file, fl, NULL) != ICV_LOOKUP_OK ||
      icv_name_check(plus + 1, tl, NULL) != ICV_LOOKUP_OK)
    return 0;
  memcpy(from, file, fl);
  from[fl] = '\0';
  memcpy(to, plus + 1, tl);
  to[tl] = '\0';
  return 1;
}

int icv_list_dir(const char *dir,
                 int (*fn)(void *ctx, const char *from, const char *to,
                           const char *file),
                 void *ctx) {
  DIR *d = opendir(dir);
  if (d == NULL)
    return -1;
  int rc = 0;
  struct dirent *e;
  while (rc == 0 && (e = readdir(d)) != NULL) {
    char from[ICV_NAME_MAX + 1], to[ICV_NAME_MAX + 1];
    if (icv_parse_module_file(e->d_name, from, to) &&
        is_regular_at(d, e->d_name))
      rc = fn(ctx, from, to, e->d_name);
  }
  closedir(d);
  return rc;
}

/* Appends rel to the absolute path in out (used bytes n), folding "." and
 * ".." segments. */
static icv_lookup_rc append_folded(char *out, size_t n, size_t out_size,
                                   const char *rel) {
  const char *p = rel;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    size_t sl = end ? (size_t)(end - p) : strlen(p);
    if (sl == 0 || (sl == 1 && p[0] == '.')) {
      /* nothing to add */
    } else if (sl == 2 && p[0] == '.' && p[1] == '.') {
      while (n > 1 && out[n - 1] != '/')
        --n;
      if (n > 1)
        --n; /* drop the slash too, keeping a lone "/" */
      out[n] = '\0';
    } else {
      int slash = out[n - 1] != '/';
      if (n + (size_t)slash + sl + 1 > out_size)
        return ICV_LOOKUP_PATH_TOO_LONG;
      if (slash)
        out[n++] = '/';
      memcpy(out + n, p, sl);
      n += sl;
      out[n] = '\0';
    }
    if (end == NULL)
      break;
    p = end + 1;
  }
  return ICV_LOOKUP_OK;
}

icv_lookup_rc icv_dir_of_object(const void *addr, const char *rel, char *out,
                                size_t out_size) {
  Dl_info info;
  struct link_map *map = NULL;
  if (dladdr1(addr, &info, (void **)&map, RTLD_DL_LINKMAP) == 0 || map == NULL)
    return ICV_LOOKUP_NOT_FOUND;
  char real[PATH_MAX];
  /* The main program's link map has an empty name, and dladdr would give
   * its argv[0]: the kernel's record of the executable is reliable. */
  const char *file = (map->l_name != NULL && map->l_name[0] != '\0')
                         ? map->l_name
                         : "/proc/self/exe";
  if (realpath(file, real) == NULL)
    return ICV_LOOKUP_NOT_FOUND;
  char *slash = strrchr(real, '/');
  if (slash == NULL)
    return ICV_LOOKUP_NOT_FOUND;
  size_t n = slash == real ? 1 : (size_t)(slash - real);
  if (n + 1 > out_size)
    return ICV_LOOKUP_PATH_TOO_LONG;
  memcpy(out, real, n);
  out[n] = '\0';
  if (rel == NULL)
    return ICV_LOOKUP_OK;
  icv_lookup_rc rc = append_folded(out, n, out_size, rel);
  if (rc != ICV_LOOKUP_OK && out_size > 0)
    out[0] = '\0';
  return rc;
}

int icv_untrusted_process(void) { return getauxval(AT_SECURE) != 0; }
