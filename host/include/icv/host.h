/*
 * icv/host.h - loading code-conversion modules and converting through them,
 * from C.
 *
 * The C face of the host library (libicvhost): a converter is opened by the
 * names of its two encodings, with the same search path, name rules,
 * aliases and module checks as the C++ API (icv/host.hpp), which it wraps.
 * Every function returns an icv_host_error (ICV_HOST_OK on success);
 * icv_host_strerror() gives a sentence for each code. Nothing here prints,
 * aborts or lets a C++ exception out, and no function keeps state between
 * calls other than in the converter it is given.
 *
 * Needs only C99 and <stddef.h>, <stdint.h>; includes icv/icv.h for the
 * behaviour flags (ICV_FLAG_*) and control request codes (ICV_CTL_*).
 */
#ifndef ICV_HOST_H
#define ICV_HOST_H

#include <icv/icv.h>

#include <stddef.h>
#include <stdint.h>

/* Marks what the host library exports (it is built with hidden
 * visibility); icv/host.hpp uses it too. */
#if defined(__GNUC__) || defined(__clang__)
#define ICV_HOST_API __attribute__((visibility("default")))
#else
#define ICV_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A conversion handle together with the module it was made from. */
typedef struct icv_host_converter icv_host_converter;

/* What a call reports. Codes 1 to 11 are those of finding and loading
 * modules and have the values of icv::host::errc. */
typedef enum icv_host_error {
  ICV_HOST_OK = 0,
  ICV_HOST_BAD_NAME = 1,          /* an encoding name breaks the name rules */
  ICV_HOST_NOT_FOUND = 2,         /* no module for the conversion */
  ICV_HOST_AMBIGUOUS = 3,         /* module files that differ only in case */
  ICV_HOST_BAD_ALIAS = 4,         /* an alias whose target breaks the rules */
  ICV_HOST_BAD_DIR = 5,           /* the module directory given is not usable */
  ICV_HOST_LOAD_FAILED = 6,       /* not a loadable module file */
  ICV_HOST_MISSING_SYMBOL = 7,    /* the module lacks an entry point */
  ICV_HOST_WRONG_VERSION = 8,     /* the module's interface version is not 1 */
  ICV_HOST_OPEN_FAILED = 9,       /* the module could not create a handle */
  ICV_HOST_PATH_TOO_LONG = 10,    /* a path does not fit */
  ICV_HOST_IO_ERROR = 11,         /* an alias list cannot be used */
  ICV_HOST_OUTPUT_FULL = 12,      /* the next character does not fit (E2BIG) */
  ICV_HOST_ILLEGAL_INPUT = 13,    /* a value that is not converted (EILSEQ) */
  ICV_HOST_TRUNCATED_INPUT = 14,  /* a cut-short character at the end
                                     (EINVAL) */
  ICV_HOST_BAD_REQUEST = 15,      /* an undefined control request */
  ICV_HOST_NOT_SUPPORTED = 16,    /* a control request the module refuses */
  ICV_HOST_NO_MEMORY = 17,        /* memory could not be had */
  ICV_HOST_INVALID_ARGUMENT = 18, /* a null converter, or a null pointer
                                     where the call needs one */
  ICV_HOST_FAILED = 19            /* a failure the codes above do not name */
} icv_host_error;

/* The last code; every code from ICV_HOST_OK to this has a message. */
#define ICV_HOST_LAST_ERROR ICV_HOST_FAILED

/* Where modules are searched. A null pointer to options means all fields 0. */
typedef struct icv_host_options {
  const char *module_dir; /* searched first when neither null nor empty;
                             may be relative */
  int ignore_environment; /* nonzero: ICV_MODULE_PATH is not read (it is
                             never read in a privileged process) */
} icv_host_options;

/* Outcome of one icv_host_convert call. */
typedef struct icv_host_step {
  size_t consumed;      /* input bytes used by this call */
  size_t written;       /* output bytes stored by this call */
  size_t replacements;  /* U+FFFD written in place of bad input (0 on error) */
  icv_host_error error; /* ICV_HOST_OK, OUTPUT_FULL, ILLEGAL_INPUT or
                           TRUNCATED_INPUT (or INVALID_ARGUMENT, NO_MEMORY,
                           FAILED when nothing was converted) */
  uint64_t offset;      /* input offset from the start of the text where the
                           call stopped: on error, the failing character */
} icv_host_step;

/* Outcome of icv_host_convert_all. */
typedef struct icv_host_oneshot {
  unsigned char *output; /* what was written, even on error; from malloc,
                            released by the caller with free(); null when
                            nothing was written */
  size_t output_size;    /* bytes at output */
  size_t consumed;       /* input bytes converted */
  size_t replacements;   /* U+FFFD written (0 on error) */
  icv_host_error error;  /* as returned */
} icv_host_oneshot;

/*
 * Opens a converter FROM -> TO with the initial behaviour flags (all 32 bits
 * handed to the module unchanged). Both names are checked before any file
 * is touched, aliases are applied, and the module file is checked and
 * loaded, as icv::host::loader::open does. options may be null (the default
 * search path). On success stores the converter in *conv; on failure stores
 * null there (when conv is not null) and returns BAD_NAME, NOT_FOUND,
 * AMBIGUOUS, BAD_ALIAS, BAD_DIR, LOAD_FAILED, MISSING_SYMBOL,
 * WRONG_VERSION, OPEN_FAILED, PATH_TOO_LONG, IO_ERROR, NO_MEMORY, or
 * INVALID_ARGUMENT (a null name or conv).
 *
 * message, when not null and message_size is not 0, receives a sentence
 * naming what went wrong (the name, file or directory at fault), cut to fit
 * and always null-terminated; the empty string on success.
 */
ICV_HOST_API icv_host_error icv_host_open(const char *from, const char *to,
                                          uint32_t flags,
                                          const icv_host_options *options,
                                          icv_host_converter **conv,
                                          char *message, size_t message_size);

/*
 * Converts whole characters from the in_size bytes at in into the out_size
 * bytes of room at out and fills *step. Empty input does nothing (it is not
 * a reset). On OUTPUT_FULL make room and call again with the rest (some room
 * may be left: a character is written whole or not at all). ILLEGAL_INPUT
 * and TRUNCATED_INPUT leave consumed on the failing character, whose offset
 * from the start of the text is step->offset; everything before it is
 * written. Returns step->error; INVALID_ARGUMENT when conv or step is null,
 * or in (out) is null with in_size (out_size) not 0, converting nothing.
 */
ICV_HOST_API icv_host_error icv_host_convert(icv_host_converter *conv,
                                             const void *in, size_t in_size,
                                             void *out, size_t out_size,
                                             icv_host_step *step);

/*
 * Starts a new text: the next input is examined for a byte-order mark again
 * and offsets count from 0. Flags are kept. INVALID_ARGUMENT for null conv.
 */
ICV_HOST_API icv_host_error icv_host_reset(icv_host_converter *conv);

/*
 * Reads the behaviour flags into *flags (ICV_CTL_GET_FLAGS).
 * INVALID_ARGUMENT for null conv or flags.
 */
ICV_HOST_API icv_host_error icv_host_get_flags(icv_host_converter *conv,
                                               uint32_t *flags);

/*
 * Replaces the behaviour flags (ICV_CTL_SET_FLAGS). NOT_SUPPORTED, flags
 * unchanged, when the module refuses them (ICV_FLAG_TRANSLITERATE).
 * INVALID_ARGUMENT for null conv.
 */
ICV_HOST_API icv_host_error icv_host_set_flags(icv_host_converter *conv,
                                               uint32_t flags);

/*
 * Any control request (ICV_CTL_*): *arg is handed to the module and holds
 * the argument it left on success, and is unchanged on failure: BAD_REQUEST
 * (an undefined code), NOT_SUPPORTED (refused), INVALID_ARGUMENT (null conv
 * or arg).
 */
ICV_HOST_API icv_host_error icv_host_control(icv_host_converter *conv,
                                             int32_t request, int32_t *arg);

/*
 * One-shot conversion of a whole buffer through the module of conv (its
 * handle, flags and text under way are not used or changed): stops before
 * the first null character unless flags has ICV_FLAG_IGNORE_NULL; of flags
 * only ICV_FLAG_IGNORE_NULL and ICV_FLAG_REPLACE_INVALID count. Fills
 * *result, whose output the caller releases with free() in every case.
 * Returns result->error: ICV_HOST_OK, ILLEGAL_INPUT, TRUNCATED_INPUT,
 * NO_MEMORY, or INVALID_ARGUMENT (null conv or result, or in null with
 * in_size not 0; then result, if any, is zero-filled but for the code).
 */
ICV_HOST_API icv_host_error icv_host_convert_all(icv_host_converter *conv,
                                                 const void *in, size_t in_size,
                                                 uint32_t flags,
                                                 icv_host_oneshot *result);

/*
 * Releases the converter's handle, and its module when no other converter
 * uses it. A null conv does nothing.
 */
ICV_HOST_API void icv_host_close(icv_host_converter *conv);

/*
 * A sentence for people saying what the code means (no trailing newline);
 * a sentence saying the code is unknown for values outside the enumeration.
 * The string is static.
 */
ICV_HOST_API const char *icv_host_strerror(icv_host_error code);

#ifdef __cplusplus
}
#endif

#endif /* ICV_HOST_H */
