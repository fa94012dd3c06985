/*
 * icv_module_file.c - the check that a module file is a whole shared object
 * of this machine before it is handed to dlopen. See icv_lookup.h for the
 * contract.
 */
#define _GNU_SOURCE 1

#include "icv_lookup_internal.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

/* The loadable segments of a module, as the dynamic loader maps them. A
 * shared object has a handful; a file with more is taken as damaged. */
#define MAX_LOADS 64
struct loads {
  unsigned n;
  ElfW(Phdr) seg[MAX_LOADS];
};

/* The segment whose memory holds [addr, addr + len), or null; with
 * file_only, only the part of it read from the file. */
static const ElfW(Phdr) * segment_of(const struct loads *l, uint64_t addr,
                                     uint64_t len, int file_only) {
  for (unsigned i = 0; i < l->n; ++i) {
    const ElfW(Phdr) *p = &l->seg[i];
    const uint64_t end =
        add_sat(p->p_vaddr, file_only ? p->p_filesz : p->p_memsz);
    if (addr >= p->p_vaddr && addr <= end && len <= end - addr)
      return p;
  }
  return NULL;
}

static const char *dynamic_tag_name(ElfW(Sxword) tag) {
  switch (tag) {
  case DT_STRTAB:
    return "DT_STRTAB";
  case DT_SYMTAB:
    return "DT_SYMTAB";
  case DT_HASH:
    return "DT_HASH";
  case DT_GNU_HASH:
    return "DT_GNU_HASH";
  case DT_VERSYM:
    return "DT_VERSYM";
  case DT_VERDEF:
    return "DT_VERDEF";
  case DT_VERNEED:
    return "DT_VERNEED";
  case DT_RELA:
    return "DT_RELA";
  case DT_REL:
    return "DT_REL";
  case DT_JMPREL:
    return "DT_JMPREL";
  case DT_INIT:
    return "DT_INIT";
  case DT_FINI:
    return "DT_FINI";
  case DT_INIT_ARRAY:
    return "DT_INIT_ARRAY";
  case DT_FINI_ARRAY:
    return "DT_FINI_ARRAY";
#ifdef DT_RELR
  case DT_RELR:
    return "DT_RELR";
#endif
  }
  return NULL;
}

/* The tag that gives the size of the table at tag, or DT_NULL. */
static ElfW(Sxword) size_tag_of(ElfW(Sxword) tag) {
  switch (tag) {
  case DT_STRTAB:
    return DT_STRSZ;
  case DT_RELA:
    return DT_RELASZ;
  case DT_REL:
    return DT_RELSZ;
  case DT_JMPREL:
    return DT_PLTRELSZ;
  case DT_INIT_ARRAY:
    return DT_INIT_ARRAYSZ;
  case DT_FINI_ARRAY:
    return DT_FINI_ARRAYSZ;
#ifdef DT_RELR
  case DT_RELR:
    return DT_RELRSZ;
#endif
  }
  return DT_NULL;
}

/* The dynamic section, which the loader reads where the segments put it:
 * it must lie in the file-backed part of a loadable segment, and the
 * tables it points the loader at (with their sizes where it gives them)
 * within the loaded segments, and the names it gives within the string
 * table. Only the entries up to DT_NULL count. */
static icv_lookup_rc check_dynamic(int fd, const ElfW(Phdr) * dyn,
                                   const struct loads *l, char *why,
                                   size_t why_size) {
  const icv_lookup_rc bad = ICV_LOOKUP_BAD_MODULE;
  const ElfW(Phdr) *home = segment_of(l, dyn->p_vaddr, dyn->p_filesz, 1);
  if (home == NULL || dyn->p_filesz < sizeof(ElfW(Dyn)))
    return say(bad, why, why_size,
               "the dynamic section (at 0x%jx, %ju bytes) lies outside the "
               "loaded segments",
               (uintmax_t)dyn->p_vaddr, (uintmax_t)dyn->p_filesz);
  const uint64_t at = home->p_offset + (dyn->p_vaddr - home->p_vaddr);
  const uint64_t count = dyn->p_filesz / sizeof(ElfW(Dyn));
  /* Every entry that matters is kept; the table is read twice, once for
   * the sizes and once to check, 32 entries at a time. */
  uint64_t sizes[8] = {0};
  const ElfW(Sxword)
      size_tags[8] = {DT_STRSZ,    DT_RELASZ,       DT_RELSZ,
                      DT_PLTRELSZ, DT_INIT_ARRAYSZ, DT_FINI_ARRAYSZ,
#ifdef DT_RELR
                      DT_RELRSZ,
#else
                      DT_NULL,
#endif
                      DT_NULL};
  for (int pass = 0; pass < 2; ++pass) {
    int ended = 0;
    for (uint64_t i = 0; i < count && !ended; i += 32) {
      ElfW(Dyn) d[32];
      const unsigned n = count - i < 32 ? (unsigned)(count - i) : 32;
      const ssize_t r = read_at(fd, d, n * sizeof d[0], at + i * sizeof d[0]);
      if (r < 0)
        return say_errno(why, why_size);
      if ((size_t)r < n * sizeof d[0])
        return say(bad, why, why_size, "truncated while being read");
      for (unsigned k = 0; k < n && !ended; ++k) {
        const ElfW(Sxword) tag = d[k].d_tag;
        ended = tag == DT_NULL;
        if (pass == 0) {
          for (unsigned t = 0; t < 8; ++t)
            if (tag != DT_NULL && tag == size_tags[t])
              sizes[t] = d[k].d_un.d_val;
          continue;
        }
        if (tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH ||
            tag == DT_RUNPATH) {
          if (d[k].d_un.d_val >= sizes[0])
            return say(bad, why, why_size,
                       "the dynamic section names a string at %ju, past the "
                       "end of its string table (%ju bytes)",
                       (uintmax_t)d[k].d_un.d_val, (uintmax_t)sizes[0]);
          continue;
        }
        const char *name = dynamic_tag_name(tag);
        if (name == NULL)
          continue;
        uint64_t len = 1;
        const ElfW(Sxword) st = size_tag_of(tag);
        for (unsigned t = 0; t < 8; ++t)
          if (st != DT_NULL && st == size_tags[t])
            len = sizes[t] > 0 ? sizes[t] : 1;
        if (segment_of(l, d[k].d_un.d_ptr, len, 0) == NULL)
          return say(bad, why, why_size,
                     "the dynamic section's %s (0x%jx, %ju bytes) lies "
                     "outside the loaded segments",
                     name, (uintmax_t)d[k].d_un.d_ptr, (uintmax_t)len);
      }
    }
  }
  return ICV_LOOKUP_OK;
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
  struct loads loads;
  loads.n = 0;
  ElfW(Phdr) dynamic;
  memset(&dynamic, 0, sizeof dynamic);
  int has_dynamic = 0;
  for (unsigned i = 0; i < eh.e_phnum; i += 16) {
    const unsigned n = eh.e_phnum - i < 16 ? eh.e_phnum - i : 16;
    const ssize_t r =
        read_at(fd, ph, n * sizeof ph[0], eh.e_phoff + i * sizeof ph[0]);
    if (r < 0)
      return say_errno(why, why_size);
    if ((size_t)r < n * sizeof ph[0]) /* the file shrank meanwhile */
      return say(bad, why, why_size, "truncated while being read");
    for (unsigned k = 0; k < n; ++k) {
      if (ph[k].p_type == PT_DYNAMIC) {
        dynamic = ph[k];
        has_dynamic = 1;
      }
      if (ph[k].p_type != PT_LOAD)
        continue;
      if (loads.n == MAX_LOADS)
        return say(bad, why, why_size, "more than %d loadable segments",
                   MAX_LOADS);
      loads.seg[loads.n++] = ph[k];
      const uint64_t end = add_sat(ph[k].p_offset, ph[k].p_filesz);
      if (end > size)
        return say(bad, why, why_size,
                   "truncated: a loadable segment ends at byte %ju, past the "
                   "end of the file (%ju bytes)",
                   (uintmax_t)end, (uintmax_t)size);
    }
  }
  if (loads.n == 0)
    return say(bad, why, why_size, "no loadable segment");
  return has_dynamic ? check_dynamic(fd, &dynamic, &loads, why, why_size)
                     : ICV_LOOKUP_OK;
}

icv_lookup_rc icv_check_module_file(const char *path, char *why,
                                    size_t why_size) {
  int fd;
  struct stat st;
  icv_lookup_rc rc = icv_lookup_open_regular(path, &fd, &st);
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
