/*
 * icv_gconv.c - a glibc gconv module that serves glibc's iconv(3) through a
 * conversion module of the icv kind ("FROM+TO.so", see icv/icv.h).
 *
 * glibc shares one step record among every descriptor of the same name pair
 * and offers no per-descriptor close, so nothing per-conversion may live in
 * the step: gconv_init loads the module and keeps only read-only entry
 * points in step->__data, and every gconv() call opens a handle of its own,
 * restores the two input fields of the handle record from the descriptor's
 * state word (*data->__statep, zeroed by iconv_open), converts, saves them
 * back and closes the handle.
 *
 * Plain C with hidden visibility: only gconv, gconv_init and gconv_end are
 * exported, and nothing of the C++ runtime is needed, since this file is
 * loaded into every program that converts through iconv.
 */
#define _GNU_SOURCE 1

#include <icv/icv.h>
#include <icv/text.h>

#include "icv_lookup.h"

#include <dlfcn.h>
#include <errno.h>
#include <gconv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define BRIDGE_EXPORT __attribute__((visibility("default")))

/* Bytes of one input character and of the shortest and longest output of
 * one (a character above U+FFFF needs a surrogate pair). */
enum { FROM_BYTES = ICV_CHAR_BYTES, TO_MIN_BYTES = 2, TO_MAX_BYTES = 4 };

/* What gconv_init leaves in step->__data; never written afterwards, so the
 * descriptors and threads sharing the step may all read it. */
typedef struct bridge_module {
  void *dl;
  icv_state *(*open_attr)(int32_t, void *);
  void (*close)(icv_state *);
  size_t (*iconv)(icv_state *, char **, size_t *, char **, size_t *);
} bridge_module;

/* What must survive between calls, as kept in the descriptor's 8-byte state
 * word: the two input fields of the handle record, and the illegal
 * characters skipped under //IGNORE that no call has reported yet. */
typedef struct saved_input {
  uint16_t bom_examined;
  uint16_t little_endian;
  uint32_t skips_owed;
} saved_input;

_Static_assert(sizeof(saved_input) <= sizeof(__mbstate_t),
               "the input state must fit the descriptor's state word");

/* Any object of this file: dladdr finds the file, and so its directory. */
static const char own_file_anchor = 0;

/* Length of a step name without the "//" glibc appends to it. */
static size_t bare_name_len(const char *name) {
  size_t n = strlen(name);
  while (n > 0 && name[n - 1] == '/')
    --n;
  return n;
}

/* Finds the module file of from -> to and leaves its path in *where: in the
 * directory of this file alone first, its aliases and modules both, so that
 * no alias list elsewhere can send a name past the module beside the
 * bridge; then on the whole path, this directory still first, then the
 * trusted module path. An alias list that is not a regular file or is too
 * large counts as absent: nothing could tell anyone why iconv_open failed. */
static icv_lookup_rc find_module(const char *from, const char *to,
                                 icv_resolved *where) {
  char own_dir[ICV_LOOKUP_PATH_MAX];
  if (icv_dir_of_object(&own_file_anchor, NULL, own_dir, sizeof own_dir) !=
      ICV_LOOKUP_OK)
    return ICV_LOOKUP_NOT_FOUND;
  icv_search_path sp;
  icv_lookup_rc rc =
      icv_search_path_init(&sp, own_dir, NULL, ICV_PATH_SKIP_BAD_ALIASES);
  if (rc != ICV_LOOKUP_OK)
    return rc;
  const size_t from_len = bare_name_len(from), to_len = bare_name_len(to);
  /* own_dir, passed as the caller's directory, is the first entry. */
  icv_search_path own = sp;
  own.count = sp.count > 0 ? 1 : 0;
  rc = icv_resolve(&own, from, from_len, to, to_len, where, NULL, NULL);
  if (rc == ICV_LOOKUP_NOT_FOUND)
    rc = icv_resolve(&sp, from, from_len, to, to_len, where, NULL, NULL);
  icv_search_path_free(&sp);
  return rc;
}

/* Finds and loads the module of from -> to. NULL when there is none, it is
 * not a whole shared object of this machine, it cannot be loaded, it
 * implements another interface version or lacks an entry point. */
static bridge_module *load_module(const char *from, const char *to) {
  icv_resolved *where = malloc(sizeof *where);
  if (where == NULL)
    return NULL;
  void *dl = NULL;
  if (find_module(from, to, where) == ICV_LOOKUP_OK &&
      icv_check_module_file(where->path, NULL, 0) == ICV_LOOKUP_OK)
    dl = dlopen(where->path, RTLD_NOW | RTLD_LOCAL);
  free(where);
  if (dl == NULL)
    return NULL;

  const int32_t *version = dlsym(dl, "_lib_version");
  bridge_module *m = NULL;
  if (version != NULL && *version == ICV_INTERFACE_VERSION)
    m = calloc(1, sizeof *m);
  if (m != NULL) {
    m->dl = dl;
    void *open_attr = dlsym(dl, "_icv_open_attr");
    void *close = dlsym(dl, "_icv_close");
    void *iconv = dlsym(dl, "_icv_iconv");
    /* POSIX lets a dlsym result be used as a function pointer; copying the
     * bytes says so without a cast ISO C does not define. */
    memcpy(&m->open_attr, &open_attr, sizeof open_attr);
    memcpy(&m->close, &close, sizeof close);
    memcpy(&m->iconv, &iconv, sizeof iconv);
    if (open_attr != NULL && close != NULL && iconv != NULL)
      return m;
    free(m);
  }
  dlclose(dl);
  return NULL;
}

/* 1 when name is glibc's internal character set, with or without "//". */
static int is_internal(const char *name) {
  return bare_name_len(name) == 8 && memcmp(name, "INTERNAL", 8) == 0;
}

BRIDGE_EXPORT int gconv_init(struct __gconv_step *step) {
  /* The list also declares each source to and from glibc's INTERNAL, steps
   * no module performs: every other target then costs glibc less through
   * INTERNAL than through UTF-16BE and one of its own modules (and glibc's
   * cache takes the INTERNAL way only where both are declared), so
   * iconv_open of such a target comes here and fails as an unsupported
   * conversion (EINVAL), instead of putting the bridge in the middle of a
   * chain, which its gconv() cannot serve. */
  bridge_module *m = NULL;
  if (!is_internal(step->__from_name) && !is_internal(step->__to_name)) {
    const int saved_errno = errno;
    m = load_module(step->__from_name, step->__to_name);
    errno = saved_errno;
  }
  step->__data = m;
  if (m == NULL) {
    /* iconv(1) reads errno after its open fails: "not supported". */
    errno = EINVAL;
    return __GCONV_NOCONV;
  }
  step->__min_needed_from = FROM_BYTES;
  step->__max_needed_from = FROM_BYTES;
  step->__min_needed_to = TO_MIN_BYTES;
  step->__max_needed_to = TO_MAX_BYTES;
  /* The output never needs a shift sequence to end it. */
  step->__stateful = 0;
  return __GCONV_OK;
}

BRIDGE_EXPORT void gconv_end(struct __gconv_step *step) {
  bridge_module *m = step->__data;
  step->__data = NULL;
  if (m != NULL) {
    dlclose(m->dl);
    free(m);
  }
}

/* The glibc status for an errno of _icv_iconv. */
static int status_of(int err) {
  switch (err) {
  case E2BIG:
    return __GCONV_FULL_OUTPUT;
  case EILSEQ:
    return __GCONV_ILLEGAL_INPUT;
  case EINVAL:
    return __GCONV_INCOMPLETE_INPUT;
  default: /* ENOMEM, EBADF: nothing glibc could retry */
    return __GCONV_ILLEGAL_DESCRIPTOR;
  }
}

/* Converts from *inp to inend into *outp (room up to outend) through h
 * until the input is used up or the conversion stops; returns the glibc
 * status and adds to *skipped the illegal characters skipped under
 * //IGNORE that stand.
 *
 * Under //IGNORE an illegal character is skipped when the conversion
 * reaches it, but the skip only stands once a later character is written
 * or the input runs out: when the output fills first, the input goes back
 * to just after the last character written (or the mark), where glibc's
 * own modules leave it too, and the call that gets there again skips it.
 * `settled` is that position; `pending` counts the skips after it. */
static int convert_all(const bridge_module *m, icv_state *h, int ignore,
                       const unsigned char **inp, const unsigned char *inend,
                       unsigned char **outp, const unsigned char *outend,
                       size_t *skipped) {
  const unsigned char *in = *inp;
  unsigned char *out = *outp;
  const unsigned char *settled = in;
  size_t pending = 0;
  int status;
  for (;;) {
    const unsigned char *from = in;
    char *ip = (char *)(uintptr_t)in;
    size_t inleft = (size_t)(inend - in);
    char *op = (char *)out;
    size_t outleft = (size_t)(outend - out);
    const size_t r = m->iconv(h, &ip, &inleft, &op, &outleft);
    const int err = errno;
    in = (const unsigned char *)ip;
    out = (unsigned char *)op;
    if (in != from) {
      /* Only characters written and a byte-order mark move the input. */
      settled = in;
      *skipped += pending;
      pending = 0;
    }
    if (r != (size_t)-1) {
      status = __GCONV_EMPTY_INPUT;
      break;
    }
    if (err == EILSEQ && ignore && (size_t)(inend - in) >= FROM_BYTES) {
      /* Skip the illegal character ourselves rather than opening the handle
       * with the module's discard flag: same output, and the count and the
       * positions glibc's callers expect. */
      in += FROM_BYTES;
      ++pending;
      continue;
    }
    if (err == E2BIG) {
      in = settled;
      pending = 0;
    }
    status = status_of(err);
    break;
  }
  *skipped += pending;
  *inp = in;
  *outp = out;
  return status;
}

/* The status of a call that skipped `skipped` characters and otherwise
 * ended with `status`. glibc's own modules end a call that skipped input
 * with ILLEGAL_INPUT (which iconv -c relies on to report it) and count the
 * skips as irreversible. A call that stops for full output or a cut-short
 * character cannot say both, and glibc's modules then lose the skip; here
 * the report waits in the state word for the next call that converts all
 * its input, the only kind that ends with ILLEGAL_INPUT under //IGNORE
 * there too. */
static int report_skips(saved_input *st, int status, size_t skipped,
                        size_t *irreversible) {
  st->skips_owed = 0;
  if (skipped > 0 && status == __GCONV_EMPTY_INPUT) {
    if (irreversible != NULL)
      *irreversible += skipped;
    return __GCONV_ILLEGAL_INPUT;
  }
  if (skipped > 0)
    st->skips_owed = skipped < UINT32_MAX ? (uint32_t)skipped : UINT32_MAX;
  return status;
}

BRIDGE_EXPORT int gconv(struct __gconv_step *step,
                        struct __gconv_step_data *data,
                        const unsigned char **inptrp,
                        const unsigned char *inend, unsigned char **outbufstart,
                        size_t *irreversible, int do_flush,
                        int consume_incomplete) {
  (void)consume_incomplete; /* an incomplete character is reported as such */
  const bridge_module *m = step->__data;
  /* A step that is not the last of its chain would have to call the next
   * step itself, through a pointer glibc keeps mangled: refused. */
  if (m == NULL || !(data->__flags & __GCONV_IS_LAST))
    return __GCONV_ILLEGAL_DESCRIPTOR;

  if (do_flush || inptrp == NULL || *inptrp == NULL) {
    /* A reset starts a new text: no output is held back, so only the input
     * state and any skip not yet reported go. */
    memset(data->__statep, 0, sizeof(saved_input));
    return __GCONV_OK;
  }

  /* A handle for this call, carrying the text's state between calls in
   * glibc's state word. */
  const int saved_errno = errno;
  icv_state *h = m->open_attr(0, NULL);
  if (h == ICV_BAD_HANDLE) {
    errno = saved_errno;
    return __GCONV_ILLEGAL_DESCRIPTOR;
  }
  saved_input st;
  memcpy(&st, data->__statep, sizeof st);
  h->bom_examined = st.bom_examined != 0;
  h->little_endian = st.little_endian != 0;

  const int ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
  unsigned char *out = outbufstart != NULL ? *outbufstart : data->__outbuf;
  const unsigned char *in = *inptrp;
  size_t skipped = st.skips_owed;
  int status =
      convert_all(m, h, ignore, &in, inend, &out, data->__outbufend, &skipped);
  status = report_skips(&st, status, skipped, irreversible);

  st.bom_examined = h->bom_examined != 0;
  st.little_endian = h->little_endian != 0;
  memcpy(data->__statep, &st, sizeof st);
  m->close(h);
  errno = saved_errno;

  *inptrp = in;
  if (outbufstart != NULL)
    *outbufstart = out;
  else
    data->__outbuf = out;
  return status;
}
