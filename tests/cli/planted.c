/* A library planted where the dynamic loader would look for a bare file
 * name (LD_LIBRARY_PATH). Its constructor runs inside dlopen, before any
 * check of the module could happen, and leaves a mark if it is ever loaded. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void planted_loaded(void) {
  const char *mark = getenv("ICV_PLANTED_MARKER");
  if (mark != NULL) {
    FILE *f = fopen(mark, "w");
    if (f != NULL)
      fclose(f);
  }
}
