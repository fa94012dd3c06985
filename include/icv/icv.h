/*
 * icv.h - interface of UTF-32 to UTF-16BE code-conversion modules.
 *
 * A host loads a module file ("FROM+TO.so"), creates a handle with
 * _icv_open or _icv_open_attr, converts with _icv_iconv (any number of
 * calls, control requests through _icv_iconvctl in between), and releases
 * the handle with _icv_close. _icv_iconvstr converts a whole buffer in one
 * call without a caller-owned handle.
 *
 * Error convention: a failing entry point returns -1 and sets errno. For
 * the size_t results that is (size_t)-1; a failed open returns ICV_BAD_HANDLE
 * (the all-ones pointer value); control requests return the int32_t -1.
 *
 * Usable from C and C++; needs only <stddef.h> and <stdint.h>.
 */
#ifndef ICV_ICV_H
#define ICV_ICV_H

#include <stddef.h>
#include <stdint.h>

/* Marks every exported declaration. The module is built with hidden
 * visibility, so exactly the names carrying this macro are exported. */
#if defined(__GNUC__) || defined(__clang__)
#define ICV_EXPORT __attribute__((visibility("default")))
#else
#define ICV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this interface implemented by the entry points below. */
#define ICV_INTERFACE_VERSION 1

/* The handle record: one zero-filled heap record per handle, made by
 * _icv_open or _icv_open_attr and freed by _icv_close.
 *
 * flags is the module's: a host reads and changes it through control
 * requests only. The two input fields are the stream state, all that a
 * text under way carries from one _icv_iconv call to the next. A host may
 * read them, and may save them after a call and store them back before the
 * next, also into another handle of the same module (a host that must not
 * keep a handle between calls opens one a call and carries the text's state
 * in these two fields); 0 and 0 is the state of a new text, to which a
 * reset returns them. Each is 0 or 1. */
typedef struct icv_state {
  uint32_t flags;         /* behaviour flags, ICV_FLAG_* and any other bits */
  uint32_t bom_examined;  /* 1 once the first four bytes were examined */
  uint32_t little_endian; /* 1 while the text is read little-endian */
} icv_state;

/* Result of a failed open: the pointer whose integer value is -1. */
#ifdef __cplusplus
#define ICV_BAD_HANDLE                                                         \
  (reinterpret_cast<icv_state *>(~static_cast<uintptr_t>(0)))
#else
#define ICV_BAD_HANDLE ((icv_state *)(~(uintptr_t)0))
#endif

/* Behaviour flags. Bits not listed are stored and reported by control
 * requests and have no other effect. */
#define ICV_FLAG_IGNORE_NULL 0x0001u              /* one-shot: no null stop */
#define ICV_FLAG_REPLACE_INVALID 0x0002u          /* bad input -> U+FFFD */
#define ICV_FLAG_ILLEGAL_DISCARD 0x0100u          /* skip illegal chars */
#define ICV_FLAG_ILLEGAL_REPLACE_HEX 0x0200u      /* illegal -> "IL--XX" x4 */
#define ICV_FLAG_ILLEGAL_RESTORE_HEX 0x0400u      /* "IL--XX" -> raw byte */
#define ICV_FLAG_NONIDENTICAL_DISCARD 0x0800u     /* no effect here */
#define ICV_FLAG_NONIDENTICAL_REPLACE_HEX 0x1000u /* no effect here */
#define ICV_FLAG_NONIDENTICAL_RESTORE_HEX 0x2000u /* "NI--XX" -> raw byte */
#define ICV_FLAG_TRANSLITERATE 0x4000u            /* refused by this module */

/*
 * The module's contract for text, stated here once; the manual page, the
 * host library and the command-line converter follow it.
 *
 * Byte order. The first four bytes of a text (of a new handle, or after a
 * reset) are examined once. FF FE 00 00 is the little-endian mark and
 * 00 00 FE FF the big-endian one: either is consumed, writes nothing, and
 * sets the order the rest of the text is read in. Without a mark the text
 * is read in the module's default order, big-endian for UTF-32-BIG-ENDIAN
 * and little-endian for UTF-32-LITTLE-ENDIAN, and its first four bytes are
 * its first character. Only the start is examined: a U+FEFF later on is a
 * character like any other. A first call with one to three bytes examines
 * nothing (they are a cut-short character, below).
 *
 * Illegal characters. A four-byte value is illegal when it is a surrogate
 * (U+D800 to U+DFFF), above U+10FFFF, or U+FFFE or U+FFFF. The flags for
 * it apply in this order, the first one set deciding:
 *   1. ICV_FLAG_ILLEGAL_DISCARD: omitted; nothing is written.
 *   2. ICV_FLAG_ILLEGAL_REPLACE_HEX: written as four hex escapes, one for
 *      each of its four bytes in the order they stand in the input;
 *      48 bytes of output.
 *   3. ICV_FLAG_REPLACE_INVALID: written as U+FFFD, 2 bytes, and counted
 *      in the result of the call.
 *   none of them: the call fails with EILSEQ in front of it.
 * A cut-short character (one to three bytes at the end of a call's input)
 * becomes U+FFFD, counted, under ICV_FLAG_REPLACE_INVALID, whatever else is
 * set; otherwise the call fails with EINVAL in front of it, so that a
 * caller whose text goes on carries those bytes into its next call.
 *
 * Hex escapes. An escape is six characters that record one raw byte: the
 * marker "IL--" (a byte of an illegal character) or "NI--" (a byte of a
 * character without an identical form in a target; this module writes none)
 * and two hexadecimal digits, high half first; the module writes upper case
 * digits. In UTF-32 input an escape takes 24 bytes; written as UTF-16 it
 * takes 12. Under ICV_FLAG_ILLEGAL_RESTORE_HEX ("IL--") and
 * ICV_FLAG_NONIDENTICAL_RESTORE_HEX ("NI--") an escape in the input, with
 * upper or lower case digits, is written as the single raw byte it records,
 * so the output may hold an odd number of bytes. Anything that is not a
 * whole escape is converted as ordinary characters, and that includes an
 * escape cut by the end of a call's input: a caller that hands a text over
 * in pieces under a restore flag keeps back the tail of a piece that may
 * begin an escape (up to five characters) and hands it over again at the
 * front of the next piece.
 *
 * Of these flags the one-shot conversion (_icv_iconvstr) takes
 * ICV_FLAG_REPLACE_INVALID alone.
 */

/* Control request codes for _icv_iconvctl and _icv_flag_action. */
#define ICV_CTL_GET_FLAGS 1
#define ICV_CTL_GET_DISCARD 2
#define ICV_CTL_GET_TRANSLITERATE 3
#define ICV_CTL_SET_FLAGS 4
#define ICV_CTL_SET_DISCARD 5
#define ICV_CTL_SET_TRANSLITERATE 6
#define ICV_CTL_QUERY_BIT0 7

/* Capability word bits, passed by a module to _icv_flag_action. */
#define ICV_CAP_BIT0 1u
#define ICV_CAP_NO_TRANSLITERATE 2u

/* Results of a character reader. */
#define ICV_GETC_OK 0
#define ICV_GETC_SHORT (-1)
#define ICV_GETC_ILLEGAL (-2)

/*
 * A character reader: reads one character at *inptr (inleft bytes readable
 * there) without moving *inptr. Returns ICV_GETC_OK with the UTF-16 units in
 * *unit1 and *unit2 (*unit2 is 0 unless a surrogate pair is needed);
 * ICV_GETC_SHORT with errno EINVAL and both units 0 when too few bytes
 * remain; ICV_GETC_ILLEGAL with the raw value in *unit1 and 0 in *unit2,
 * errno untouched, for a value that is not converted. byteorder is nonzero
 * for little-endian reading.
 */
typedef int32_t (*icv_getc_fn)(int32_t byteorder, const unsigned char **inptr,
                               size_t inleft, uint32_t *unit1, uint32_t *unit2);

/* The interface version implemented by the module: 1. Read-only. */
ICV_EXPORT extern const int32_t _lib_version;

/*
 * Creates a handle with flags 0. Same as _icv_open_attr(0, NULL).
 */
ICV_EXPORT icv_state *_icv_open(void);

/*
 * Creates a handle. All 32 bits of flags are stored unchanged; reserved is
 * accepted and not used. Returns the handle, or ICV_BAD_HANDLE with errno
 * ENOMEM when no memory could be had (nothing is allocated then).
 */
ICV_EXPORT icv_state *_icv_open_attr(int32_t flags, void *reserved);

/*
 * Releases a handle made by _icv_open or _icv_open_attr. A null handle sets
 * errno EBADF and does nothing else. The handle must not be used afterwards.
 */
ICV_EXPORT void _icv_close(icv_state *handle);

/*
 * Stream conversion of UTF-32 to UTF-16BE. The text is read in the module's
 * default byte order (big-endian for UTF-32-BIG-ENDIAN, little-endian for
 * UTF-32-LITTLE-ENDIAN) unless its first four bytes are a byte-order mark,
 * which is consumed and sets the order: FF FE 00 00 little-endian, 00 00 FE FF
 * big-endian.
 *
 * inbuf null or *inbuf null: resets the handle for a new text (the byte
 * order is examined again) and returns 0; the other pointers are not used
 * and may be null.
 *
 * Otherwise converts whole characters from *inbuf (*inbytesleft bytes) into
 * *outbuf (*outbytesleft bytes of room) and stores the advanced positions
 * and the remaining counts back through all four pointers, on success and
 * on failure alike. Each character is written whole or not at all.
 * Returns the number of U+FFFD written in place of bad input, or (size_t)-1
 * with errno:
 *   EBADF   null handle (nothing is stored);
 *   E2BIG   the output room is too short for the next character;
 *   EILSEQ  illegal input (surrogate, above U+10FFFF, U+FFFE, U+FFFF) and no
 *           policy flag for it; *inbuf is left on the illegal character;
 *   EINVAL  one to three bytes remain (a cut-short character) and
 *           ICV_FLAG_REPLACE_INVALID is not set; *inbuf is left on them.
 * Everything converted before a failure is written and accounted for.
 *
 * The caller's duty: a handle from _icv_open* (or null, refused), valid
 * count storage, *inbytesleft readable bytes at *inbuf and *outbytesleft
 * writable bytes at *outbuf (which may be null when the room is 0). The
 * counts alone bound every access, so a room larger than the buffer behind
 * it (even SIZE_MAX) is safe as long as the conversion does not actually
 * need more than exists.
 */
ICV_EXPORT size_t _icv_iconv(icv_state *handle, char **inbuf,
                             size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft);

/*
 * Control request on an open handle: hands request and arg to
 * _icv_flag_action with the handle's flags word and the module's capability
 * word. Returns 0 or -1 with errno EBADF (null handle; nothing is read or
 * stored), EINVAL (undefined code) or ENOTSUP (setting transliteration).
 * The caller's duty: arg points to valid storage, also for an undefined code.
 */
ICV_EXPORT int32_t _icv_iconvctl(icv_state *handle, int32_t request,
                                 int32_t *arg);

/*
 * One-shot conversion of a whole buffer, stopping before the first null
 * character (four zero bytes on a four-byte boundary) unless flags has
 * ICV_FLAG_IGNORE_NULL. Only ICV_FLAG_IGNORE_NULL and
 * ICV_FLAG_REPLACE_INVALID count. On return *inbytes holds the input bytes
 * not converted and *outbytes the room left. Returns the replacement count
 * or (size_t)-1 with errno ENOMEM (nothing touched), E2BIG, EILSEQ or
 * EINVAL (as _icv_iconv).
 *
 * The caller's duty: valid count storage, *inbytes readable bytes at instr
 * and *outbytes writable bytes at outstr. instr may be null when *inbytes is
 * 0, and outstr when *outbytes is 0. As for _icv_iconv, a room larger than
 * the buffer (even SIZE_MAX) is safe while the conversion needs no more.
 */
ICV_EXPORT size_t _icv_iconvstr(const char *instr, size_t *inbytes,
                                char *outstr, size_t *outbytes, int32_t flags);

/*
 * Shared control helper: reads and rewrites *flagsptr per request under the
 * calling module's capability word. On success stores the new flags word and
 * then the new argument (a set request stores arg unchanged) and returns 0.
 * On failure stores nothing and returns -1 with errno:
 *   EINVAL  request, taken as unsigned, is 0 or above 7;
 *   ENOTSUP transliteration refused by ICV_CAP_NO_TRANSLITERATE.
 * flagsptr and arg must be valid.
 */
ICV_EXPORT int32_t _icv_flag_action(uint32_t *flagsptr, int32_t request,
                                    int32_t *arg, uint32_t capword);

/*
 * Shared one-shot helper behind _icv_iconvstr, for any module of this kind:
 * nullwidth (1 to 4) is the number of zero bytes of one null character of
 * the source encoding. A nullwidth outside 1 to 4 returns (size_t)-1 with
 * errno EINVAL and touches nothing. Otherwise as _icv_iconvstr.
 */
ICV_EXPORT size_t _icv_ciconvstr(const char *instr, size_t *inbytes,
                                 char *outstr, size_t *outbytes, int32_t flags,
                                 int32_t nullwidth);

/*
 * Restores one hex escape of a source with unitsize bytes per character
 * (1 to 4). *inptr is on the first character of a marker ("IL--" or "NI--")
 * that the caller has matched; only the two digit characters after it are
 * read, through getc with byteorder passed unchanged. Returns:
 *    1  the byte was stored at *outptr; *outptr advanced by 1 and *inptr
 *       past the six characters of the escape;
 *    0  no escape here (too few bytes, a digit that is not a hex digit in
 *       its low 8 bits, an illegal or supplementary character);
 *   -1  errno E2BIG (outleft is 0), EINVAL (a unitsize outside 1 to 4, or
 *       a reader failure).
 * *inptr and *outptr change only when the result is 1.
 */
ICV_EXPORT int32_t _icv_ucs_restore_hex(icv_getc_fn getc,
                                        const unsigned char **inptr,
                                        size_t inleft, unsigned char **outptr,
                                        size_t outleft, int32_t unitsize,
                                        int32_t byteorder);

/*
 * Restores one hex escape of a source with one byte per character: the two
 * bytes at *inptr + 4 and *inptr + 5. Returns 1 (byte stored, *outptr + 1,
 * *inptr + 6), 0 (fewer than 6 bytes, or not two hex digits), or -1 with
 * errno E2BIG when outleft is 0.
 *
 * For both restore helpers the caller's duty is valid inptr and outptr,
 * inleft readable bytes at *inptr and, when a byte is stored, one writable
 * byte at *outptr. Nothing is read with inleft below six characters and
 * nothing is written with outleft 0 (positions may then be null); outleft
 * larger than the buffer (even SIZE_MAX) is safe.
 */
ICV_EXPORT int32_t _icv_restore_hex(const unsigned char **inptr, size_t inleft,
                                    unsigned char **outptr, size_t outleft);

#ifdef __cplusplus
}
#endif

#endif /* ICV_ICV_H */
