/*
 * gconv_modules.c - writes the gconv-modules file that tells glibc which
 * conversions icv-gconv.so serves: one line for every module file of a
 * directory.
 *
 *   icv-gconv-modules DIR OUTPUT BRIDGE
 *
 * lists the modules found in DIR into OUTPUT, each served by the shared
 * object BRIDGE (the FILE field of glibc's syntax: relative to the directory
 * glibc read the list from, or absolute; ".so" is appended by glibc).
 *
 * Only "module" lines are written, never aliases: an alias of a name glibc
 * already knows would take over glibc's own conversions of that name in
 * every program that reads the list. Each source is also declared to and
 * from glibc's INTERNAL, which the bridge refuses at open: glibc then
 * reports every other target as an unsupported conversion rather than
 * chaining its own modules after the bridge (see gconv_init).
 */
#define _GNU_SOURCE 1

#include "icv_lookup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { MAX_LINES = 4096, LINE_MAX_BYTES = 2 * ICV_NAME_MAX + 16 };

typedef struct lines {
  char (*text)[LINE_MAX_BYTES];
  size_t count;
} lines;

/* glibc compares names after upper-casing them. */
static void upper(char *s) {
  for (; *s != '\0'; ++s)
    if (*s >= 'a' && *s <= 'z')
      *s = (char)(*s - 'a' + 'A');
}

static int add_line(void *ctx, const char *from, const char *to,
                    const char *file) {
  (void)file;
  lines *l = ctx;
  char f[ICV_NAME_MAX + 1], t[ICV_NAME_MAX + 1];
  strcpy(f, from);
  strcpy(t, to);
  upper(f);
  upper(t);
  /* FROM// TO//: the bridge's own name is filled in when writing. The
   * INTERNAL lines of a source come once, however many targets it has. */
  if (l->count + 3 > MAX_LINES)
    return 1;
  snprintf(l->text[l->count++], LINE_MAX_BYTES, "%s//  %s//", f, t);
  snprintf(l->text[l->count++], LINE_MAX_BYTES, "%s//  INTERNAL", f);
  snprintf(l->text[l->count++], LINE_MAX_BYTES, "INTERNAL  %s//", f);
  return 0;
}

static int compare(const void *a, const void *b) { return strcmp(a, b); }

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR OUTPUT BRIDGE\n", argv[0]);
    return 2;
  }
  const char *dir = argv[1], *output = argv[2], *bridge = argv[3];
  lines l = {calloc(MAX_LINES, LINE_MAX_BYTES), 0};
  if (l.text == NULL) {
    fprintf(stderr, "icv-gconv-modules: out of memory\n");
    return 1;
  }
  int rc = icv_list_dir(dir, add_line, &l);
  if (rc < 0) {
    fprintf(stderr, "icv-gconv-modules: %s: %s\n", dir, strerror(errno));
    return 1;
  }
  if (rc > 0) {
    fprintf(stderr, "icv-gconv-modules: %s: more than %d modules\n", dir,
            MAX_LINES / 3);
    return 1;
  }
  qsort(l.text, l.count, LINE_MAX_BYTES, compare);

  /* Written beside the target and renamed over it, so that a reader never
   * sees half a list. */
  char tmp[ICV_LOOKUP_PATH_MAX];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", output) >= (int)sizeof tmp) {
    fprintf(stderr, "icv-gconv-modules: %s: path too long\n", output);
    return 1;
  }
  FILE *f = fopen(tmp, "w");
  if (f == NULL) {
    fprintf(stderr, "icv-gconv-modules: %s: %s\n", tmp, strerror(errno));
    return 1;
  }
  fprintf(f, "# Conversions served by the icv bridge through the modules of "
             "its directory.\n"
             "# Written by icv-gconv-modules; fields are separated by two "
             "spaces.\n"
             "#\tfrom\t\t\tto\t\tmodule\t\tcost\n");
  for (size_t i = 0; i < l.count; ++i) {
    /* Two case variants of one file name give the same line once. */
    if (i > 0 && strcmp(l.text[i], l.text[i - 1]) == 0)
      continue;
    fprintf(f, "module  %s  %s  1\n", l.text[i], bridge);
  }
  if (fclose(f) != 0 || rename(tmp, output) != 0) {
    fprintf(stderr, "icv-gconv-modules: %s: %s\n", output, strerror(errno));
    remove(tmp);
    return 1;
  }
  free(l.text);
  return 0;
}
