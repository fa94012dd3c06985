/*
 * icv_lookup.c - module search path and file matching, on top of the alias
 * reader (icv_aliases.c) and the module-file check (icv_module_file.c); the
 * name rules and the file opening all of them use are in icv_lookup_base.c.
 * See icv_lookup.h for the contract of each function.
 */
#define _GNU_SOURCE 1

#include "icv_lookup_internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>

/* Longest "FROM+TO.so" file name, terminating null included. */
#define FILE_NAME_MAX (2 * ICV_NAME_MAX + 5)

/* The strings are literals, so the caller neither frees nor changes them. The switch has no
   default, so that a compiler can warn when a new code gets no text here. */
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
  /* Reached only with a value that is none of the codes above, so the caller never gets NULL. */
  return "unknown error";
}

/* Length of dir without trailing slashes, keeping a lone "/". */
static size_t trimmed_len(const char *dir) {
  /* Stopping at one character keeps the root usable: "/lib//" gives 4, "/" gives 1 and an empty
     string gives 0. */
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/')
    --n;
  return n;
}

/* Appends dir[0..n), named by the source origin, to the path being built;
 * a directory already there only records the source. */
static void add_dir(icv_search_path *sp, unsigned *origins, char **cursor,
                    const char *dir, size_t n, unsigned origin) {
  /* Directories are compared byte for byte, so two spellings of one directory stay two entries. A
     repeat keeps its first place in the search order and takes no room in the block. There is no
     bounds check here: icv_search_path_init must have sized the block for every call it makes. */
  for (size_t i = 0; i < sp->count; ++i) {
    if (strlen(sp->dirs[i]) == n && memcmp(sp->dirs[i], dir, n) == 0) {
      origins[i] |= origin;
      return;
    }
  }
  memcpy(*cursor, dir, n);
  (*cursor)[n] = '\0';
  origins[sp->count] = origin;
  sp->dirs[sp->count++] = *cursor;
  *cursor += n + 1;
}

/* Adds the caller's directory, then the environment's, then the default one; lookups follow that
   order. The fields are cleared before anything can fail, so icv_search_path_free may be called
   after any outcome. Only ICV_PATH_SKIP_BAD_ALIASES is kept for later lookups, since
   ICV_PATH_NO_ENV matters only while the path is built. */
icv_lookup_rc icv_search_path_init(icv_search_path *sp, const char *caller_dir,
                                   const char *default_dir, unsigned flags) {
  sp->dirs = NULL;
  sp->origins = NULL;
  sp->count = 0;
  sp->flags = flags & ICV_PATH_SKIP_BAD_ALIASES;
  sp->too_long = 0;
  sp->storage_ = NULL;

  char caller_real[PATH_MAX];
  if (caller_dir != NULL) {
    /* Made absolute once, so a later chdir does not change which directory is searched. The buffer
       holds a string only when caller_dir is given, which is why each later use repeats that test. */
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
  /* secure_getenv returns NULL in a process running in secure-execution mode, so the variable is
     ignored there even without ICV_PATH_NO_ENV. */
  const char *env =
      (flags & ICV_PATH_NO_ENV) ? NULL : secure_getenv(ICV_MODULE_PATH_ENV);
  /* A relative default is dropped without an error, which keeps every entry of the path absolute. */
  if (default_dir != NULL && default_dir[0] != '/')
    default_dir = NULL;

  /* One block: the pointer array, the origins, then every string. */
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
  const size_t entry = sizeof(char *) + sizeof(unsigned);
  /* Rearranged as a division so that the size passed to malloc below cannot wrap around and yield
     too small a block. */
  if (max_dirs > (SIZE_MAX - chars) / entry)
    return ICV_LOOKUP_NO_MEMORY;
  char *block = malloc(max_dirs * entry + chars);
  if (block == NULL)
    return ICV_LOOKUP_NO_MEMORY;
  sp->storage_ = block;
  sp->dirs = (const char **)(void *)block;
  /* unsigned needs no stricter alignment than the pointers before it. */
  unsigned *origins = (unsigned *)(void *)(block + max_dirs * sizeof(char *));
  sp->origins = origins;
  char *cursor = block + max_dirs * entry;

  if (caller_dir != NULL)
    add_dir(sp, origins, &cursor, caller_real, trimmed_len(caller_real),
            ICV_ORIGIN_CALLER);
  if (env != NULL) {
    const char *p = env;
    for (;;) {
      const char *end = strchr(p, ':');
      size_t n = end ? (size_t)(end - p) : strlen(p);
      /* Empty and relative entries would make the lookup depend on the
       * current directory: ignored. One too long to hold a module is
       * ignored too, or every lookup would fail on its paths. */
      if (n > 0 && p[0] == '/') {
        size_t t = n;
        while (t > 1 && p[t - 1] == '/')
          --t;
        /* The length is tested after the trailing slashes are gone, so they alone never make an
           entry too long. */
        if (t > ICV_LOOKUP_DIR_MAX)
          ++sp->too_long;
        else
          add_dir(sp, origins, &cursor, p, t, ICV_ORIGIN_ENV);
      }
      if (end == NULL)
        break;
      p = end + 1;
    }
  }
  if (default_dir != NULL)
    add_dir(sp, origins, &cursor, default_dir, trimmed_len(default_dir),
            ICV_ORIGIN_DEFAULT);
  return ICV_LOOKUP_OK;
}

void icv_search_path_free(icv_search_path *sp) {
  /* One free releases the pointers, the origins and the strings together, so a directory string
     taken from dirs must not be used afterwards. With every field reset, a second call does
     nothing. */
  free(sp->storage_);
  sp->storage_ = NULL;
  sp->dirs = NULL;
  sp->origins = NULL;
  sp->count = 0;
  sp->flags = 0;
  sp->too_long = 0;
}

icv_lookup_rc icv_join_path(const char *dir, const char *file, char *out,
                            size_t out_size) {
  size_t dn = strlen(dir), fn = strlen(file);
  /* An empty dir also gets a slash, so "" and "f" give "/f", while "/" and "f" do not give "//f". */
  int slash = dn == 0 || dir[dn - 1] != '/';
  size_t need = dn + (size_t)slash + fn + 1;
  /* Nothing is ever cut short: when the whole path and its null do not fit, out becomes an empty
     string if it has any room. */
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

/* 1 when the entry name of directory d is a regular file or a link to one. */
static int is_regular_at(DIR *d, const char *name) {
  struct stat st;
  /* The flags argument 0 makes fstatat follow links, so a dangling link fails here. The name is
     looked up relative to the open directory, which needs no path buffer. */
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
    /* The length test comes first because it keeps the comparisons within the name. The extension
       must match exactly; only the part before it is compared without regard to case. */
    if (strlen(n) != wl || memcmp(n + wl - 3, ".so", 3) != 0 ||
        !icv_lookup_caseeq(n, want, wl - 3))
      continue;
    if (!is_regular_at(d, n))
      continue;
    /* An exact name settles the search even after several matches that differ in case, so those
       count as ambiguous only when no exact file exists. */
    if (memcmp(n, want, wl) == 0) {
      exact = 1;
      break;
    }
    /* Only the first inexact match is stored; the count tells afterwards whether it was the only
       one. */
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

  /* Both names are checked before either is looked up, so a bad target name is reported without
     any file being read. The check also bounds the lengths for the copies into out below. */
  for (int i = 0; i < 2; ++i) {
    icv_lookup_rc rc = icv_name_check(names[i], lens[i], NULL);
    if (rc != ICV_LOOKUP_OK) {
      if (which != NULL)
        *which = i;
      return rc;
    }
  }
  for (int i = 0; i < 2; ++i) {
    /* The name itself is the default result; icv_alias_lookup overwrites it only on success. The
       target found is not looked up again, so an alias of an alias is not followed. The first
       directory that lists the name decides. */
    memcpy(canon[i], names[i], lens[i]);
    canon[i][lens[i]] = '\0';
    for (size_t d = 0; d < sp->count; ++d) {
      icv_lookup_rc rc = icv_alias_lookup(sp->dirs[d], names[i], lens[i],
                                          canon[i], ICV_NAME_MAX + 1, line);
      if (rc == ICV_LOOKUP_OK)
        break;
      /* The flag excuses only a list that is not a regular file or is too large. A read error or a
         bad target still ends the resolution, with dir_index telling which directory it was. */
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
    /* An ambiguous match ends the search here, even if a later directory holds an exact file, so
       an earlier directory is never silently passed over. */
    if (rc != ICV_LOOKUP_OK)
      return rc;
    out->dir_index = d;
    return icv_join_path(sp->dirs[d], file, out->path, sizeof out->path);
  }
  return ICV_LOOKUP_NOT_FOUND;
}

int icv_parse_module_file(const char *file, char *from, char *to) {
  size_t n = strlen(file);
  if (n < 4 || memcmp(file + n - 3, ".so", 3) != 0)
    return 0;
  const char *plus = memchr(file, '+', n - 3);
  /* Exactly one '+' is accepted, since with two the split between the names would be unclear. For
     "A+B.so", n is 6 and plus is at 1, so fl is 1 and tl is 6 - 3 - 1 - 1 = 1. */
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
  /* Testing rc first means no further entry is read once fn returns nonzero, and that value
     becomes the result. Entries arrive in directory order, unsorted, and from and to last only for
     the one call. */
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
      /* With "/usr/lib" and "../icv", n falls from 8 to 5, then to 4 as the slash goes, and the
         next segment makes "/usr/icv". At the root, ".." changes nothing. */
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
  /* Resolving links gives the directory of the real file, not of a link to it, and leaves a path
     without "." or ".." for append_folded to extend. */
  if (realpath(file, real) == NULL)
    return ICV_LOOKUP_NOT_FOUND;
  char *slash = strrchr(real, '/');
  if (slash == NULL)
    return ICV_LOOKUP_NOT_FOUND;
  /* For a file directly under the root the slash itself is kept, as the directory would otherwise
     be an empty string. */
  size_t n = slash == real ? 1 : (size_t)(slash - real);
  if (n + 1 > out_size)
    return ICV_LOOKUP_PATH_TOO_LONG;
  memcpy(out, real, n);
  out[n] = '\0';
  if (rel == NULL)
    return ICV_LOOKUP_OK;
  icv_lookup_rc rc = append_folded(out, n, out_size, rel);
  /* append_folded may have added some segments before it ran out of room, so the partial path is
     cleared. */
  if (rc != ICV_LOOKUP_OK && out_size > 0)
    out[0] = '\0';
  return rc;
}

int icv_untrusted_process(void) { return getauxval(AT_SECURE) != 0; }
