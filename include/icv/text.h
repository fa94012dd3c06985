/*
 * icv/text.h - the facts of the text that UTF-32 to UTF-16BE modules read
 * and write, for the modules and for their hosts alike: the size of a
 * character, the byte-order marks, which values are illegal, and the hex
 * escapes' markers and sizes. icv/icv.h states the rules they serve.
 *
 * Usable from C and C++; needs only <stdint.h>.
 */
#ifndef ICV_TEXT_H
#define ICV_TEXT_H

#include <stdint.h>

/* Bytes of one UTF-32 character. */
#define ICV_CHAR_BYTES 4

/* The largest value that is a character. */
#define ICV_MAX_VALUE 0x10FFFFu

/* The byte-order marks: their four bytes read as one value most significant
 * byte first, 00 00 FE FF (big-endian) and FF FE 00 00 (little-endian). */
#define ICV_MARK_BIG_ENDIAN 0x0000FEFFu
#define ICV_MARK_LITTLE_ENDIAN 0xFFFE0000u

/* 1 when the value v is illegal (a surrogate, above U+10FFFF, or U+FFFE or
 * U+FFFF), else 0; computed without a branch, so that a loop can test
 * several values with one. */
#ifdef __cplusplus
inline uint32_t icv_illegal_value(uint32_t v) {
  return static_cast<uint32_t>(v - 0xFFFEu < 2u) |
         static_cast<uint32_t>(v > ICV_MAX_VALUE) |
         static_cast<uint32_t>(v - 0xD800u < 0x800u);
}
#else
static inline uint32_t icv_illegal_value(uint32_t v) {
  return (uint32_t)(v - 0xFFFEu < 2u) | (uint32_t)(v > ICV_MAX_VALUE) |
         (uint32_t)(v - 0xD800u < 0x800u);
}
#endif

/* A hex escape: a marker of four characters, then two hex digits. */
#define ICV_ESCAPE_MARKER_ILLEGAL "IL--"
#define ICV_ESCAPE_MARKER_NONIDENTICAL "NI--"
#define ICV_ESCAPE_MARKER_CHARS 4
#define ICV_ESCAPE_CHARS 6
/* Output bytes of one escape written as UTF-16, and of the four escapes of
 * an illegal character. */
#define ICV_ESCAPE_BYTES (ICV_ESCAPE_CHARS * 2)
#define ICV_ILLEGAL_ESCAPES_BYTES (ICV_CHAR_BYTES * ICV_ESCAPE_BYTES)

#endif /* ICV_TEXT_H */
