/*
 * The host library's C API from a C program: the bundled sample converted
 * in pieces and in one shot, against an encoder of the test's own, and each
 * way a call can fail. Built in the build tree and, by the install test,
 * against the installed tree through pkg-config.
 *
 * Usage: capi_test SAMPLE
 */
#define _POSIX_C_SOURCE 200809L

#include <icv/host.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_CODE(got, want)                                                  \
  do {                                                                         \
    const icv_host_error got_ = (got);                                         \
    if (got_ != (want)) {                                                      \
      fprintf(stderr, "%s:%d: %s gave %d (%s), expected %s\n", __FILE__,       \
              __LINE__, #got, (int)got_, icv_host_strerror(got_), #want);      \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

struct bytes {
  unsigned char *data;
  size_t size;
};

static void put(struct bytes *b, unsigned char c) { b->data[b->size++] = c; }

static void put_unit(struct bytes *b, unsigned long u) {
  put(b, (unsigned char)(u >> 8));
  put(b, (unsigned char)(u & 0xFF));
}

static int same(const struct bytes *b, const void *p, size_t n) {
  return b->size == n && (n == 0 || memcmp(b->data, p, n) == 0);
}

/* What the sample must become: its UTF-32LE values (after the mark) as
 * UTF-16BE, U+FFFD for a surrogate; *illegal_at is the offset of the first
 * surrogate and *before the output up to it. */
static struct bytes encode_sample(const struct bytes *in, size_t *illegal_at,
                                  size_t *before) {
  struct bytes out = {malloc(in->size + 4), 0};
  if (out.data == NULL) {
    return out;
  }
  *illegal_at = 0;
  *before = 0;
  for (size_t i = 4; i + 4 <= in->size; i += 4) {
    unsigned long v = (unsigned long)in->data[i] |
                      (unsigned long)in->data[i + 1] << 8 |
                      (unsigned long)in->data[i + 2] << 16 |
                      (unsigned long)in->data[i + 3] << 24;
    if (v >= 0xD800 && v <= 0xDFFF) {
      if (*illegal_at == 0) {
        *illegal_at = i;
        *before = out.size;
      }
      v = 0xFFFD;
    }
    if (v > 0xFFFF) {
      put_unit(&out, 0xD800 + ((v - 0x10000) >> 10));
      put_unit(&out, 0xDC00 + ((v - 0x10000) & 0x3FF));
    } else {
      put_unit(&out, v);
    }
  }
  return out;
}

static struct bytes read_file(const char *path) {
  struct bytes b = {NULL, 0};
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    return b;
  }
  size_t cap = 4096;
  b.data = malloc(cap);
  size_t n = 0;
  while (b.data != NULL &&
         (n = fread(b.data + b.size, 1, cap - b.size, f)) > 0) {
    b.size += n;
    if (b.size == cap) {
      cap *= 2;
      unsigned char *grown = realloc(b.data, cap);
      if (grown == NULL) {
        free(b.data);
        b.data = NULL;
        break;
      }
      b.data = grown;
    }
  }
  fclose(f);
  return b;
}

/* Converts in through rooms of at most room bytes, as a host with a small
 * buffer does: OUTPUT_FULL is answered with a fresh room. Appends to out and
 * returns the last call's outcome. */
static icv_host_step convert_in_rooms(icv_host_converter *conv,
                                      const unsigned char *in, size_t size,
                                      size_t room, struct bytes *out) {
  icv_host_step last;
  unsigned char buf[64];
  for (;;) {
    icv_host_convert(conv, in, size, buf, room, &last);
    memcpy(out->data + out->size, buf, last.written);
    out->size += last.written;
    in += last.consumed;
    size -= last.consumed;
    if (last.error != ICV_HOST_OUTPUT_FULL ||
        last.consumed + last.written == 0) {
      break;
    }
  }
  return last;
}

static void sample_in_pieces(icv_host_converter *conv, const struct bytes *in,
                             const struct bytes *want, size_t illegal_at,
                             size_t before) {
  struct bytes out = {malloc(want->size + 64), 0};
  CHECK(out.data != NULL);
  if (out.data == NULL) {
    return;
  }
  /* No policy: the conversion stops on the surrogate, all before it out. */
  icv_host_step s = convert_in_rooms(conv, in->data, in->size, 7, &out);
  CHECK_CODE(s.error, ICV_HOST_ILLEGAL_INPUT);
  CHECK(s.offset == illegal_at);
  CHECK(same(&out, want->data, before));

  /* The rest of the text after the surrogate converts on. */
  out.size = 0;
  s = convert_in_rooms(conv, in->data + illegal_at + 4,
                       in->size - illegal_at - 4, 64, &out);
  CHECK_CODE(s.error, ICV_HOST_OK);
  CHECK(s.offset == in->size - 4);
  CHECK(same(&out, want->data + before + 2, want->size - before - 2));

  /* Under the replacement flag, after a reset, the whole text. */
  uint32_t flags = 99;
  CHECK_CODE(icv_host_get_flags(conv, &flags), ICV_HOST_OK);
  CHECK(flags == 0);
  CHECK_CODE(icv_host_set_flags(conv, ICV_FLAG_REPLACE_INVALID), ICV_HOST_OK);
  CHECK_CODE(icv_host_get_flags(conv, &flags), ICV_HOST_OK);
  CHECK(flags == ICV_FLAG_REPLACE_INVALID);
  CHECK_CODE(icv_host_reset(conv), ICV_HOST_OK);
  out.size = 0;
  s = convert_in_rooms(conv, in->data, in->size, 5, &out);
  CHECK_CODE(s.error, ICV_HOST_OK);
  CHECK(s.offset == in->size);
  CHECK(same(&out, want->data, want->size));
  /* A call that ends with an error reports no replacements: counted in one
   * call with room for all. */
  CHECK_CODE(icv_host_reset(conv), ICV_HOST_OK);
  CHECK_CODE(
      icv_host_convert(conv, in->data, in->size, out.data, want->size + 64, &s),
      ICV_HOST_OK);
  CHECK(s.replacements == 1 && s.consumed == in->size &&
        s.written == want->size);
  free(out.data);
}

static void sample_in_one_shot(icv_host_converter *conv, const struct bytes *in,
                               const struct bytes *want, size_t illegal_at,
                               size_t before) {
  icv_host_oneshot o;
  CHECK_CODE(icv_host_convert_all(conv, in->data, in->size,
                                  ICV_FLAG_REPLACE_INVALID, &o),
             ICV_HOST_OK);
  CHECK(o.error == ICV_HOST_OK);
  CHECK(o.consumed == in->size);
  CHECK(o.replacements == 1);
  CHECK(o.output != NULL && o.output_size == want->size &&
        memcmp(o.output, want->data, want->size) == 0);
  free(o.output);

  CHECK_CODE(icv_host_convert_all(conv, in->data, in->size, 0, &o),
             ICV_HOST_ILLEGAL_INPUT);
  CHECK(o.consumed == illegal_at);
  CHECK(o.output_size == before && memcmp(o.output, want->data, before) == 0);
  free(o.output);

  /* A null character ends the text unless ICV_FLAG_IGNORE_NULL. */
  static const unsigned char nul[] = {0, 0, 0, 'A', 0, 0, 0, 0, 0, 0, 0, 'B'};
  CHECK_CODE(icv_host_convert_all(conv, nul, sizeof nul, 0, &o), ICV_HOST_OK);
  CHECK(o.consumed == 4 && o.output_size == 2 && o.output[1] == 'A');
  free(o.output);
  CHECK_CODE(
      icv_host_convert_all(conv, nul, sizeof nul, ICV_FLAG_IGNORE_NULL, &o),
      ICV_HOST_OK);
  CHECK(o.consumed == sizeof nul && o.output_size == 6);
  free(o.output);

  /* Nothing in, nothing out. */
  CHECK_CODE(icv_host_convert_all(conv, NULL, 0, 0, &o), ICV_HOST_OK);
  CHECK(o.output == NULL && o.output_size == 0 && o.consumed == 0);
}

static void conversion_errors(icv_host_converter *conv) {
  unsigned char out[16];
  icv_host_step s;
  static const unsigned char a_then_cut[] = {0, 0, 0, 'A', 0, 0, 0};
  static const unsigned char a_then_surrogate[] = {0, 0, 0, 'A', 0, 0, 0xDF, 0};

  CHECK_CODE(icv_host_set_flags(conv, 0), ICV_HOST_OK);
  /* Short output: the character is not written, nothing consumed. */
  CHECK_CODE(icv_host_reset(conv), ICV_HOST_OK);
  CHECK_CODE(icv_host_convert(conv, a_then_cut, 4, out, 1, &s),
             ICV_HOST_OUTPUT_FULL);
  CHECK(s.consumed == 0 && s.written == 0 && s.offset == 0);
  /* With no room at all and no buffer. */
  CHECK_CODE(icv_host_convert(conv, a_then_cut, 4, NULL, 0, &s),
             ICV_HOST_OUTPUT_FULL);

  /* Truncated input: the whole character before it is converted. */
  CHECK_CODE(icv_host_convert(conv, a_then_cut, sizeof a_then_cut, out,
                              sizeof out, &s),
             ICV_HOST_TRUNCATED_INPUT);
  CHECK(s.consumed == 4 && s.written == 2 && s.offset == 4);
  CHECK(out[0] == 0 && out[1] == 'A');

  /* Illegal input: the offset counts from the start of the text, across
   * calls, and from 0 again after a reset. */
  CHECK_CODE(
      icv_host_convert(conv, a_then_surrogate + 4, 4, out, sizeof out, &s),
      ICV_HOST_ILLEGAL_INPUT);
  CHECK(s.consumed == 0 && s.written == 0 && s.offset == 4);
  CHECK_CODE(icv_host_reset(conv), ICV_HOST_OK);
  CHECK_CODE(icv_host_convert(conv, a_then_surrogate, sizeof a_then_surrogate,
                              out, sizeof out, &s),
             ICV_HOST_ILLEGAL_INPUT);
  CHECK(s.consumed == 4 && s.written == 2 && s.offset == 4);

  /* Empty input does nothing and is not a reset. */
  CHECK_CODE(icv_host_convert(conv, NULL, 0, out, sizeof out, &s), ICV_HOST_OK);
  CHECK(s.consumed == 0 && s.written == 0 && s.offset == 4);

  /* Flags the module refuses leave them as they were; undefined requests
   * leave the argument as it was. */
  uint32_t flags = 0;
  CHECK_CODE(icv_host_set_flags(conv, ICV_FLAG_REPLACE_INVALID), ICV_HOST_OK);
  CHECK_CODE(icv_host_set_flags(conv, ICV_FLAG_TRANSLITERATE),
             ICV_HOST_NOT_SUPPORTED);
  CHECK_CODE(icv_host_get_flags(conv, &flags), ICV_HOST_OK);
  CHECK(flags == ICV_FLAG_REPLACE_INVALID);
  int32_t arg = 1;
  CHECK_CODE(icv_host_control(conv, ICV_CTL_SET_TRANSLITERATE, &arg),
             ICV_HOST_NOT_SUPPORTED);
  const int32_t undefined[] = {0, 8, -1};
  for (size_t i = 0; i < sizeof undefined / sizeof undefined[0]; ++i) {
    arg = 77;
    CHECK_CODE(icv_host_control(conv, undefined[i], &arg),
               ICV_HOST_BAD_REQUEST);
    CHECK(arg == 77);
  }
  arg = 0;
  CHECK_CODE(icv_host_control(conv, ICV_CTL_GET_FLAGS, &arg), ICV_HOST_OK);
  CHECK(arg == (int32_t)ICV_FLAG_REPLACE_INVALID);
}

static void open_errors(void) {
  char msg[512];
  icv_host_converter *conv =
      (icv_host_converter *)(void *)msg; /* must become null */
  icv_host_options opts = {NULL, 1};

  CHECK_CODE(icv_host_open("UTF-32", "NO-SUCH-ENCODING", 0, NULL, &conv, msg,
                           sizeof msg),
             ICV_HOST_NOT_FOUND);
  CHECK(conv == NULL);
  CHECK(strstr(msg, "\"NO-SUCH-ENCODING\"") != NULL);

  CHECK_CODE(
      icv_host_open("UTF/32", "UTF-16BE", 0, NULL, &conv, msg, sizeof msg),
      ICV_HOST_BAD_NAME);
  CHECK(strstr(msg, "\"UTF/32\"") != NULL);
  CHECK_CODE(icv_host_open("", "UTF-16BE", 0, NULL, &conv, NULL, 0),
             ICV_HOST_BAD_NAME);

  opts.module_dir = "/nonexistent/icv-modules";
  CHECK_CODE(
      icv_host_open("UTF-32", "UTF-16BE", 0, &opts, &conv, msg, sizeof msg),
      ICV_HOST_BAD_DIR);
  CHECK(strstr(msg, "/nonexistent/icv-modules") != NULL);

  /* A module file cut short is refused before it is loaded, naming the
   * defect; a message buffer of one byte holds the empty string. */
  const char *tmp = getenv("TMPDIR");
  char dir[256];
  snprintf(dir, sizeof dir, "%s/icv-capi-XXXXXX",
           tmp != NULL && tmp[0] == '/' ? tmp : "/tmp");
  CHECK(mkdtemp(dir) != NULL);
  char file[320];
  snprintf(file, sizeof file, "%s/CUT+SHORT.so", dir);
  FILE *f = fopen(file, "wb");
  CHECK(f != NULL);
  if (f != NULL) {
    fputs("\177ELF", f);
    fclose(f);
  }
  opts.module_dir = dir;
  CHECK_CODE(icv_host_open("CUT", "SHORT", 0, &opts, &conv, msg, sizeof msg),
             ICV_HOST_LOAD_FAILED);
  CHECK(strstr(msg, file) != NULL);
  msg[0] = 'x';
  CHECK_CODE(icv_host_open("CUT", "SHORT", 0, &opts, &conv, msg, 1),
             ICV_HOST_LOAD_FAILED);
  CHECK(msg[0] == '\0');
  remove(file);
  rmdir(dir);

  /* A message cut to fit is still terminated. */
  memset(msg, 'x', sizeof msg);
  CHECK_CODE(icv_host_open("UTF-32", "NO-SUCH", 0, NULL, &conv, msg, 8),
             ICV_HOST_NOT_FOUND);
  CHECK(strlen(msg) == 7);

  CHECK_CODE(icv_host_open(NULL, "UTF-16BE", 0, NULL, &conv, msg, sizeof msg),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK(conv == NULL);
  CHECK_CODE(icv_host_open("UTF-32", NULL, 0, NULL, &conv, NULL, 0),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_open("UTF-32", "UTF-16BE", 0, NULL, NULL, NULL, 0),
             ICV_HOST_INVALID_ARGUMENT);
}

static void null_arguments(icv_host_converter *conv) {
  unsigned char out[4];
  icv_host_step s;
  icv_host_oneshot o;
  uint32_t flags = 0;
  int32_t arg = 0;
  CHECK_CODE(icv_host_convert(NULL, "\0\0\0A", 4, out, 4, &s),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK(s.error == ICV_HOST_INVALID_ARGUMENT && s.consumed == 0);
  CHECK_CODE(icv_host_convert(conv, "\0\0\0A", 4, out, 4, NULL),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_convert(conv, NULL, 4, out, 4, &s),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_convert(conv, "\0\0\0A", 4, NULL, 4, &s),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_reset(NULL), ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_get_flags(NULL, &flags), ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_get_flags(conv, NULL), ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_set_flags(NULL, 0), ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_control(NULL, ICV_CTL_GET_FLAGS, &arg),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_control(conv, ICV_CTL_GET_FLAGS, NULL),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_convert_all(NULL, "\0\0\0A", 4, 0, &o),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK(o.output == NULL && o.error == ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_convert_all(conv, NULL, 4, 0, &o),
             ICV_HOST_INVALID_ARGUMENT);
  CHECK_CODE(icv_host_convert_all(conv, "\0\0\0A", 4, 0, NULL),
             ICV_HOST_INVALID_ARGUMENT);
  icv_host_close(NULL);
}

static void messages(void) {
  for (int i = ICV_HOST_OK; i <= ICV_HOST_LAST_ERROR; ++i) {
    const char *m = icv_host_strerror((icv_host_error)i);
    CHECK(m != NULL && m[0] != '\0');
    CHECK(strcmp(m, icv_host_strerror(
                        (icv_host_error)(ICV_HOST_LAST_ERROR + 1))) != 0);
    for (int j = ICV_HOST_OK; j < i; ++j) {
      if (strcmp(m, icv_host_strerror((icv_host_error)j)) == 0) {
        fprintf(stderr, "codes %d and %d share the message \"%s\"\n", j, i, m);
        ++failures;
      }
    }
  }
  const char *unknown = icv_host_strerror((icv_host_error)-1);
  CHECK(unknown != NULL && unknown[0] != '\0');
  CHECK(strcmp(unknown, icv_host_strerror((icv_host_error)1000)) == 0);
}

/* One of eight threads at once: a converter of its own (each open finds and
 * loads the module while the others do), the whole sample under the
 * replacement flag in pieces of its own room and in one shot, a few rounds.
 * Counts its mismatches in bad: the checks above count in a global. */
struct thread_job {
  const struct bytes *in, *want;
  size_t room;
  int bad;
};

static void *convert_in_a_thread(void *arg) {
  struct thread_job *job = arg;
  struct bytes out = {malloc(job->want->size + 64), 0};
  for (int round = 0; round < 20 && out.data != NULL; ++round) {
    icv_host_converter *conv = NULL;
    if (icv_host_open("UTF-32", "UTF-16BE", ICV_FLAG_REPLACE_INVALID, NULL,
                      &conv, NULL, 0) != ICV_HOST_OK) {
      ++job->bad;
      break;
    }
    out.size = 0;
    const icv_host_step s =
        convert_in_rooms(conv, job->in->data, job->in->size, job->room, &out);
    job->bad +=
        s.error != ICV_HOST_OK || !same(&out, job->want->data, job->want->size);
    icv_host_oneshot o;
    job->bad +=
        icv_host_convert_all(conv, job->in->data, job->in->size,
                             ICV_FLAG_REPLACE_INVALID, &o) != ICV_HOST_OK ||
        !same(job->want, o.output, o.output_size);
    free(o.output);
    icv_host_close(conv);
  }
  job->bad += out.data == NULL;
  free(out.data);
  return NULL;
}

static void from_threads(const struct bytes *in, const struct bytes *want) {
  enum { threads = 8 };
  pthread_t tid[threads];
  struct thread_job jobs[threads];
  for (int i = 0; i < threads; ++i) {
    jobs[i] = (struct thread_job){in, want, (size_t)(5 + 7 * i), 0};
    CHECK(pthread_create(&tid[i], NULL, convert_in_a_thread, &jobs[i]) == 0);
  }
  for (int i = 0; i < threads; ++i) {
    CHECK(pthread_join(tid[i], NULL) == 0);
    if (jobs[i].bad != 0) {
      fprintf(stderr, "thread %d: %d mismatches\n", i, jobs[i].bad);
      ++failures;
    }
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SAMPLE\n", argv[0]);
    return 2;
  }
  struct bytes in = read_file(argv[1]);
  if (in.data == NULL || in.size < 8) {
    fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 2;
  }
  size_t illegal_at = 0, before = 0;
  struct bytes want = encode_sample(&in, &illegal_at, &before);
  if (want.data == NULL || illegal_at == 0) {
    fprintf(stderr, "%s: not the sample with one surrogate\n", argv[1]);
    return 2;
  }

  /* The default search path and the alias UTF-32. */
  char msg[512] = "x";
  icv_host_converter *conv = NULL;
  CHECK_CODE(
      icv_host_open("UTF-32", "UTF-16BE", 0, NULL, &conv, msg, sizeof msg),
      ICV_HOST_OK);
  CHECK(msg[0] == '\0');
  if (conv == NULL) {
    fprintf(stderr, "no converter: %s\n", msg);
    return 1;
  }
  sample_in_pieces(conv, &in, &want, illegal_at, before);
  sample_in_one_shot(conv, &in, &want, illegal_at, before);
  conversion_errors(conv);
  null_arguments(conv);
  icv_host_close(conv);

  /* Initial flags reach the module whole, bits it does not know included. */
  const uint32_t initial = ICV_FLAG_REPLACE_INVALID | 0x80000000u;
  uint32_t flags = 0;
  CHECK_CODE(icv_host_open("utf-32-big-endian", "utf-16be", initial, NULL,
                           &conv, NULL, 0),
             ICV_HOST_OK);
  CHECK_CODE(icv_host_get_flags(conv, &flags), ICV_HOST_OK);
  CHECK(flags == initial);
  icv_host_close(conv);

  open_errors();
  messages();
  from_threads(&in, &want);

  free(in.data);
  free(want.data);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("C API ok\n");
  return 0;
}
