/*
 * The stand-in module: a shared object with the module's stream entry points
 * whose conversion only copies the two low bytes of each character's value
 * (big-endian input, no checks, no byte-order mark) and moves the four
 * positions. Loaded through dlopen and called like the module, it is the
 * floor of a call's fixed cost: what a call of a few characters costs in
 * this process with nothing but the copy to do. For the benchmark only.
 */
#include <errno.h>
#include <stdlib.h>

#include <icv/icv.h>

icv_state *_icv_open(void) { return calloc(1, sizeof(icv_state)); }

void _icv_close(icv_state *cd) { free(cd); }

size_t _icv_iconv(icv_state *cd, char **inbuf, size_t *inbytesleft,
                  char **outbuf, size_t *outbytesleft) {
  if (cd == NULL) {
    errno = EBADF;
    return (size_t)-1;
  }
  if (inbuf == NULL || *inbuf == NULL) {
    return 0;
  }
  size_t n = *inbytesleft / 4;
  if (n > *outbytesleft / 2) {
    n = *outbytesleft / 2;
  }
  const unsigned char *in = (const unsigned char *)*inbuf;
  unsigned char *out = (unsigned char *)*outbuf;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = in[4 * i + 2];
    out[2 * i + 1] = in[4 * i + 3];
  }
  *inbuf += 4 * n;
  *inbytesleft -= 4 * n;
  *outbuf += 2 * n;
  *outbytesleft -= 2 * n;
  return 0;
}
