/*
 * A tiny host for counting the instructions of a conversion under an
 * instruction-counting emulator: loads a module, reads a UTF-32 text from a
 * file with one read, converts it with one whole-buffer stream call and
 * checks that all of it converted. Nothing else it does depends on the
 * text's length, so that the difference between the counts of two texts is
 * the conversion's alone.
 *
 *   insn_driver MODULE.so TEXT
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <icv/icv.h>

typedef icv_state *open_fn(void);
typedef void close_fn(icv_state *);
typedef size_t iconv_fn(icv_state *, char **, size_t *, char **, size_t *);

static char *map(size_t size) {
  void *p = mmap(NULL, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : (char *)p;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE.so TEXT\n", argv[0]);
    return 2;
  }
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  /* Through memcpy: ISO C has no conversion of dlsym's result to a
     function pointer. */
  open_fn *open_handle;
  close_fn *close_handle;
  iconv_fn *convert;
  void *sym = dlsym(module, "_icv_open");
  memcpy(&open_handle, &sym, sizeof sym);
  sym = dlsym(module, "_icv_close");
  memcpy(&close_handle, &sym, sizeof sym);
  sym = dlsym(module, "_icv_iconv");
  memcpy(&convert, &sym, sizeof sym);
  if (open_handle == NULL || close_handle == NULL || convert == NULL) {
    fprintf(stderr, "%s: entry points missing\n", argv[1]);
    return 1;
  }
  const int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[2]);
    return 1;
  }
  const size_t size = (size_t)st.st_size;
  /* Room for the largest output (every character a pair) plus one byte, so
     that neither buffer is empty. Mapped, so that allocating them takes the
     same path whatever their size. */
  char *in = map(size + 1);
  char *out = map(size + 1);
  if (in == NULL || out == NULL ||
      (size != 0 && read(fd, in, size) != (ssize_t)size)) {
    perror(argv[2]);
    return 1;
  }
  close(fd);
  icv_state *cd = open_handle();
  char *inp = in;
  char *outp = out;
  size_t inleft = size;
  size_t outleft = size + 1;
  const size_t r = convert(cd, &inp, &inleft, &outp, &outleft);
  close_handle(cd);
  if (r != 0 || inleft != 0) {
    fprintf(stderr, "%s: conversion stopped with %zu bytes left\n", argv[2],
            inleft);
    return 1;
  }
  printf("%zu\n", (size_t)(outp - out));
  munmap(in, size + 1);
  munmap(out, size + 1);
  dlclose(module);
  return 0;
}
