/*
 * A C host that needs only the module interface header and the module
 * directory (ICV_MODULE_DIR, from pkg-config's moduledir of icv): loads the
 * installed module itself and converts "A" and U+1F600 in one shot, printing
 * the UTF-16BE bytes in hex.
 */
#include <icv/icv.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#ifndef ICV_MODULE_DIR
#error "ICV_MODULE_DIR must name the installed module directory"
#endif

int main(void) {
  const char *path = ICV_MODULE_DIR "/UTF-32-BIG-ENDIAN+UTF-16BE.so";
  void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (dl == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const int32_t *version = (const int32_t *)dlsym(dl, "_lib_version");
  size_t (*iconvstr)(const char *, size_t *, char *, size_t *, int32_t);
  /* dlsym gives a function as an object pointer: POSIX allows copying it
   * into a function pointer, ISO C has no cast for it. */
  void *sym = dlsym(dl, "_icv_iconvstr");
  if (version == NULL || *version != ICV_INTERFACE_VERSION || sym == NULL) {
    fprintf(stderr, "%s: not a module of interface %d\n", path,
            ICV_INTERFACE_VERSION);
    return 2;
  }
  memcpy(&iconvstr, &sym, sizeof iconvstr);
  const char in[] = {0, 0, 0, 'A', 0, 1, (char)0xF6, 0};
  unsigned char out[16];
  size_t inleft = sizeof in, outleft = sizeof out;
  if (iconvstr(in, &inleft, (char *)out, &outleft, 0) != 0) {
    perror("_icv_iconvstr");
    return 1;
  }
  for (size_t i = 0; i < sizeof out - outleft; ++i) {
    printf("%02x", out[i]);
  }
  printf("\n");
  dlclose(dl);
  return 0;
}
