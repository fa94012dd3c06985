/*
 * icv_lookup.h - how a host finds the module file of a conversion.
 *
 * A conversion FROM -> TO is performed by the module file "FROM+TO.so" in
 * one of the directories of a search path:
 *
 *   1. a directory the caller gives (for instance from a command line);
 *   2. the absolute entries of the environment variable ICV_MODULE_PATH
 *      (colon-separated; empty and relative entries are ignored, and so are
 *      entries longer than ICV_LOOKUP_DIR_MAX bytes), read with
 *      secure_getenv so that it is ignored in set-user-ID and set-group-ID
 *      processes;
 *   3. a default directory the caller passes in, usually computed from its
 *      own location with icv_dir_of_object.
 *
 * Encoding names come from users, so a name is validated before any file is
 * touched (icv_name_check). Names match case-insensitively; in one directory
 * a file whose name matches exactly wins, and two files that differ only in
 * case are otherwise refused as ambiguous. Each directory may hold a text
 * file "aliases" mapping the names people type to module names. Before a
 * module file is handed to dlopen, icv_check_module_file makes sure that
 * the dynamic loader can map it without touching bytes past its end.
 *
 * Plain C11, no C++ runtime, no global mutable state, nothing printed.
 * Every function reports failure by its icv_lookup_rc result; where a system
 * call failed, errno is left as that call set it. The only allocation is the
 * storage of an icv_search_path, released by icv_search_path_free.
 */
#ifndef ICV_LOOKUP_H
#define ICV_LOOKUP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest encoding name, in bytes. */
#define ICV_NAME_MAX 64

/* Room for the absolute path of a module file, terminating null included. */
#define ICV_LOOKUP_PATH_MAX 4096

/* Longest module directory: one in which the path of every module file
 * ("/", two names of ICV_NAME_MAX bytes, "+", ".so") still fits. */
#define ICV_LOOKUP_DIR_MAX (ICV_LOOKUP_PATH_MAX - 2 * ICV_NAME_MAX - 6)

/* Name of the alias list kept in a module directory. */
#define ICV_ALIASES_FILE "aliases"

/* Largest alias list read, in bytes; a larger one is refused. */
#define ICV_ALIASES_MAX 65536

/* Name of the environment variable holding extra module directories. */
#define ICV_MODULE_PATH_ENV "ICV_MODULE_PATH"

/* Results. 0 is success; every other value names one failure. */
typedef enum icv_lookup_rc {
  ICV_LOOKUP_OK = 0,
  ICV_LOOKUP_NAME_EMPTY,    /* encoding name is empty */
  ICV_LOOKUP_NAME_TOO_LONG, /* longer than ICV_NAME_MAX bytes */
  ICV_LOOKUP_NAME_DOT,      /* starts with '.' */
  ICV_LOOKUP_NAME_BAD_BYTE, /* a byte other than A-Z a-z 0-9 . _ : - */
  ICV_LOOKUP_NOT_FOUND,     /* no such module (or alias, or file) */
  ICV_LOOKUP_AMBIGUOUS,     /* several files differ only in case */
  ICV_LOOKUP_BAD_ALIAS,     /* an alias line whose target is not a valid name */
  ICV_LOOKUP_PATH_TOO_LONG, /* a path does not fit the caller's buffer */
  ICV_LOOKUP_NO_MEMORY,     /* allocation failed */
  ICV_LOOKUP_BAD_DIR,       /* a directory the caller named is unusable */
  ICV_LOOKUP_IO,            /* reading a file or directory failed (errno) */
  ICV_LOOKUP_NOT_REGULAR,   /* an alias list that is not a regular file */
  ICV_LOOKUP_TOO_LARGE,     /* an alias list over ICV_ALIASES_MAX bytes */
  ICV_LOOKUP_BAD_MODULE     /* a module file dlopen must not be given */
} icv_lookup_rc;

/* A short English description of rc ("ambiguous module name", ...). Never
 * null; the string is static and read-only. */
const char *icv_lookup_strerror(icv_lookup_rc rc);

/*
 * Checks an encoding name of len bytes at name (need not be null-terminated;
 * a NUL byte inside is refused). Returns ICV_LOOKUP_OK when the name is
 * 1 to ICV_NAME_MAX bytes of ASCII letters, digits and "._:-" and does not
 * start with '.'; otherwise the first rule it breaks, tested in the order
 * empty, too long, leading dot, bad byte. When bad_at is not null, it
 * receives the offset of the first offending byte (0 for empty or dot,
 * ICV_NAME_MAX for too long). name may be null only when len is 0.
 */
icv_lookup_rc icv_name_check(const char *name, size_t len, size_t *bad_at);

/* The directories to search, in order. Owned by the caller: initialise with
 * icv_search_path_init and release with icv_search_path_free. */
typedef struct icv_search_path {
  const char **dirs; /* count absolute directory names, no trailing '/' */
  /* For each of dirs, the ICV_ORIGIN_* bits of every source that named it
   * (a directory named twice is on the path once); null in a path the
   * caller put together itself. */
  const unsigned *origins;
  size_t count;
  unsigned flags;  /* the ICV_PATH_SKIP_BAD_ALIASES bit of the init flags */
  size_t too_long; /* entries of ICV_MODULE_PATH left out for being longer
                      than ICV_LOOKUP_DIR_MAX bytes */
  char *storage_;  /* owns the strings and the array; do not touch */
} icv_search_path;

/* Sources of search path entries, bits of icv_search_path.origins. */
#define ICV_ORIGIN_CALLER 1u  /* the caller's directory */
#define ICV_ORIGIN_ENV 2u     /* an entry of ICV_MODULE_PATH */
#define ICV_ORIGIN_DEFAULT 4u /* the default directory */

/* Flags of icv_search_path_init. */
#define ICV_PATH_NO_ENV 1u /* leave ICV_MODULE_PATH out even when trusted */
/* icv_resolve takes an alias list that is not a regular file, or is too
 * large, for an absent one instead of failing (for a caller that can tell
 * no one why it failed). */
#define ICV_PATH_SKIP_BAD_ALIASES 2u

/*
 * Builds the search path: caller_dir (if not null), then the usable entries
 * of ICV_MODULE_PATH (unless flags has ICV_PATH_NO_ENV; secure_getenv makes
 * it absent in set-user-ID and set-group-ID processes), then default_dir (if
 * not null). caller_dir may be relative: it is made absolute with realpath
 * and must name an existing directory, else ICV_LOOKUP_BAD_DIR (errno from
 * realpath, or ENOTDIR). default_dir must be absolute, else it is left out.
 * Trailing slashes are dropped and a directory already on the path is not
 * added again: its origins gain the bit of the later source instead.
 * Entries of ICV_MODULE_PATH longer than ICV_LOOKUP_DIR_MAX bytes (without
 * trailing slashes) are left out and counted in sp->too_long.
 * sp->flags keeps ICV_PATH_SKIP_BAD_ALIASES from flags.
 * On failure *sp is empty and needs no free; on success the
 * caller calls icv_search_path_free(sp). Returns ICV_LOOKUP_OK,
 * ICV_LOOKUP_BAD_DIR, ICV_LOOKUP_PATH_TOO_LONG or ICV_LOOKUP_NO_MEMORY.
 */
icv_lookup_rc icv_search_path_init(icv_search_path *sp, const char *caller_dir,
                                   const char *default_dir, unsigned flags);

/* Releases what icv_search_path_init allocated and empties *sp. Safe on an
 * empty or already freed path. */
void icv_search_path_free(icv_search_path *sp);

/*
 * Looks name (len bytes, already valid) up in the alias list of dir
 * (dir/aliases). The list holds one "ALIAS TARGET" pair a line, separated by
 * spaces or tabs; '#' starts a comment that runs to the end of the line;
 * blank lines, lines without exactly two fields and lines longer than 511
 * bytes (newline not counted) are skipped. The list must be a regular file
 * (or a link to one) of at most ICV_ALIASES_MAX bytes: it is never opened
 * when it is anything else, and opening it never waits. Aliases
 * match case-insensitively; an exact match anywhere in the file wins over a
 * case-insensitive one, otherwise the first case-insensitive match is taken.
 * On success copies the target, null-terminated, into target (which has
 * target_size bytes; ICV_NAME_MAX + 1 always suffices). Returns
 * ICV_LOOKUP_OK, ICV_LOOKUP_NOT_FOUND (no list or no such alias),
 * ICV_LOOKUP_BAD_ALIAS (the matching line's target breaks the name rules;
 * *line receives its line number when line is not null),
 * ICV_LOOKUP_NOT_REGULAR, ICV_LOOKUP_TOO_LARGE, ICV_LOOKUP_PATH_TOO_LONG or
 * ICV_LOOKUP_IO (the list exists but cannot be read).
 */
icv_lookup_rc icv_alias_lookup(const char *dir, const char *name, size_t len,
                               char *target, size_t target_size,
                               unsigned *line);

/*
 * Calls fn(ctx, alias, target, line) for every "ALIAS TARGET" line of the
 * alias list of dir, in file order, with the same reading rules as
 * icv_alias_lookup; lines whose alias or target breaks the name rules are
 * passed too (icv_name_check tells them apart). fn returns 0 to go on,
 * anything else to stop; that value is then returned, so fn should not
 * return -1. Returns 0 after the last line or when dir has no alias list,
 * -1 when the list exists but cannot be read (errno set; ENAMETOOLONG when
 * the path of the list does not fit, EINVAL when it is not a regular file,
 * EFBIG when it is larger than ICV_ALIASES_MAX bytes: then fn has seen no
 * line, unless the file grew while it was read).
 */
int icv_alias_list(const char *dir,
                   int (*fn)(void *ctx, const char *alias, const char *target,
                             unsigned line),
                   void *ctx);

/*
 * Finds the module file of from -> to (both already valid, null-terminated)
 * in the single directory dir: a regular file (or a link to one) named
 * "FROM+TO.so", the names compared without regard to ASCII case. A file
 * whose name matches byte for byte wins; otherwise exactly one
 * case-insensitive match is required. On success copies the file name (not
 * the path) into file (file_size bytes; 2 * ICV_NAME_MAX + 5 suffices).
 * Returns ICV_LOOKUP_OK, ICV_LOOKUP_NOT_FOUND (also when dir does not exist
 * or cannot be read), ICV_LOOKUP_AMBIGUOUS or ICV_LOOKUP_PATH_TOO_LONG.
 */
icv_lookup_rc icv_find_in_dir(const char *dir, const char *from, const char *to,
                              char *file, size_t file_size);

/* Joins dir and file with one '/' into out (out_size bytes). Returns
 * ICV_LOOKUP_OK or ICV_LOOKUP_PATH_TOO_LONG (out then holds ""). */
icv_lookup_rc icv_join_path(const char *dir, const char *file, char *out,
                            size_t out_size);

/* Where a conversion was found. */
typedef struct icv_resolved {
  char path[ICV_LOOKUP_PATH_MAX]; /* absolute path of the module file */
  char from[ICV_NAME_MAX + 1];    /* source name after alias resolution */
  char to[ICV_NAME_MAX + 1];      /* target name after alias resolution */
  size_t dir_index;               /* index in the search path */
} icv_resolved;

/*
 * Resolves the conversion from -> to (from_len and to_len bytes) on the
 * search path:
 *   1. both names are checked with icv_name_check; the first bad one is
 *      returned (*which = 0 for from, 1 for to) before any file is touched;
 *   2. each name is replaced by its alias target from the first directory
 *      of the path whose alias list has it (a bad target is refused with
 *      ICV_LOOKUP_BAD_ALIAS, *which naming the name, *line its line); an
 *      alias list that cannot be used stops the lookup with its error
 *      (out->dir_index naming its directory), except that with
 *      ICV_PATH_SKIP_BAD_ALIASES in sp->flags one that is not a regular
 *      file or is too large counts as absent;
 *   3. the directories are searched in order with icv_find_in_dir; the
 *      first that has the module gives the result, and one whose match is
 *      ambiguous stops the search with ICV_LOOKUP_AMBIGUOUS.
 * which and line may be null. On success *out holds the absolute path to
 * hand to dlopen (after icv_check_module_file). Returns ICV_LOOKUP_OK, a
 * name error, ICV_LOOKUP_BAD_ALIAS, ICV_LOOKUP_NOT_REGULAR,
 * ICV_LOOKUP_TOO_LARGE, ICV_LOOKUP_NOT_FOUND, ICV_LOOKUP_AMBIGUOUS,
 * ICV_LOOKUP_IO or ICV_LOOKUP_PATH_TOO_LONG.
 */
icv_lookup_rc icv_resolve(const icv_search_path *sp, const char *from,
                          size_t from_len, const char *to, size_t to_len,
                          icv_resolved *out, int *which, unsigned *line);

/*
 * Checks that the file at path can be given to dlopen: a regular file (or a
 * link to one; nothing else is opened, and opening never waits) holding an
 * ELF shared object of this machine's class, byte order and architecture
 * whose program header table and loadable segments all lie within the file,
 * whose dynamic section lies in the file-backed part of a loadable segment,
 * and whose dynamic entries point the loader only into the loaded segments
 * (DT_STRTAB, DT_SYMTAB, DT_HASH, DT_GNU_HASH, the version, relocation and
 * initialiser tables, with their sizes where given) and name strings within
 * DT_STRSZ. The dynamic loader maps segments without comparing them with
 * the file's size, and touching a mapped page past the end of a file is
 * SIGBUS: a module cut short by a failed copy would kill the caller; it
 * follows the dynamic entries unchecked too, into SIGSEGV.
 *
 * dlopen opens the file again, by its path. The check is for files that are
 * damaged, not for files changed in between: whoever may change files in a
 * module directory can put any code there anyway.
 *
 * Returns ICV_LOOKUP_OK, ICV_LOOKUP_BAD_MODULE or ICV_LOOKUP_IO (errno
 * set). On failure, when why is not null, a short English sentence naming
 * the defect ("truncated: a loadable segment ends at byte 9000, past the end
 * of the file (3000 bytes)", "not a regular file", or the system's words for
 * a read error) is stored there, cut to why_size bytes.
 */
icv_lookup_rc icv_check_module_file(const char *path, char *why,
                                    size_t why_size);

/*
 * Splits a directory entry name into the conversion it performs: a name
 * "FROM+TO.so" with exactly one '+' and both names valid. Copies the names,
 * null-terminated, into from and to (each at least ICV_NAME_MAX + 1 bytes)
 * and returns 1; returns 0 for any other name (files without a '+' are not
 * conversions) and leaves from and to untouched.
 */
int icv_parse_module_file(const char *file, char *from, char *to);

/*
 * Calls fn(ctx, from, to, file) for every conversion module file of dir (as
 * icv_parse_module_file accepts, regular files or links to them), in the
 * order the directory delivers them. fn returns 0 to go on, anything else to
 * stop; that value is then returned. Returns 0 after the last entry, or -1
 * when dir cannot be opened (errno from opendir).
 */
int icv_list_dir(const char *dir,
                 int (*fn)(void *ctx, const char *from, const char *to,
                           const char *file),
                 void *ctx);

/*
 * Computes a directory relative to the file that holds the code or data at
 * addr (an executable or shared object, found with dladdr): the real path of
 * that file's directory, then "/" and rel unless rel is null or empty, with
 * "." and ".." segments of rel folded. Returns ICV_LOOKUP_OK,
 * ICV_LOOKUP_NOT_FOUND (dladdr knows no file for addr, or its path cannot be
 * resolved) or ICV_LOOKUP_PATH_TOO_LONG.
 */
icv_lookup_rc icv_dir_of_object(const void *addr, const char *rel, char *out,
                                size_t out_size);

/* Nonzero when the process runs with privileges its caller may not have
 * (set-user-ID, set-group-ID, file capabilities): the kernel's AT_SECURE.
 * Then the environment and user-named directories must not pick modules. */
int icv_untrusted_process(void);

#ifdef __cplusplus
}
#endif

#endif /* ICV_LOOKUP_H */
