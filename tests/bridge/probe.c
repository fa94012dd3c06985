/*
 * A plain C program converting through iconv(3), for the cases that need a
 * process of their own (GCONV_PATH is read once per process):
 *
 *   probe once          converts "A" and prints one line about it
 *   probe reopen FILE   converts, closes, removes FILE, converts again
 *
 * Each conversion prints "open <errno>" when iconv_open fails, else
 * "iconv <result> <errno> <output bytes in hex>". Exits 0 unless a step of
 * its own went wrong; a crash shows as a signal.
 */
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void convert_once(void) {
  iconv_t cd = iconv_open("UTF-16BE", "UTF-32-BIG-ENDIAN");
  if (cd == (iconv_t)-1) {
    printf("open %d\n", errno);
    return;
  }
  char in[] = {0, 0, 0, 'A'};
  unsigned char out[16];
  char *ip = in, *op = (char *)out;
  size_t il = sizeof in, ol = sizeof out;
  errno = 0;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  int err = r == (size_t)-1 ? errno : 0;
  printf("iconv %ld %d", (long)r, err);
  for (size_t i = 0; i < sizeof out - ol; ++i)
    printf(" %02X", out[i]);
  printf("\n");
  iconv_close(cd);
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "once") == 0) {
    convert_once();
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "reopen") == 0) {
    convert_once();
    if (unlink(argv[2]) != 0) {
      perror(argv[2]);
      return 2;
    }
    convert_once();
    return 0;
  }
  fprintf(stderr, "usage: probe once | probe reopen FILE\n");
  return 2;
}
