// What a module may offer the one-shot helper: a conversion that ends its text
// at the first null character, so that the text is read once, without a null
// search before the conversion.
#ifndef ICV_COMMON_ONESHOT_H
#define ICV_COMMON_ONESHOT_H

#include <icv/icv.h>

#include <cstddef>
#include <cstdint>

// The result of icv_iconv_to_null when the module has no such conversion for
// the handle and null width.
constexpr size_t ICV_NO_NULL_STOP = static_cast<size_t>(-2);

extern "C" {

// Converts as _icv_iconv does the text at *inbuf in front of its first null
// character of `nullwidth` bytes, a whole character of the module, and leaves
// the null character unread: on success *inbytesleft is the bytes from it to
// the end of the input, or 0 without one. Returns as _icv_iconv does, or
// ICV_NO_NULL_STOP, having done nothing. A module offers it only where the
// final call without input that ends a conversion writes nothing and changes
// no count: the helper releases the handle after it without that call. Internal
// to the module (hidden); weak, so that the helper of a module without it
// searches for the null instead.
__attribute__((visibility("hidden"), weak)) size_t
icv_iconv_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                  char **outbuf, size_t *outbytesleft, int32_t nullwidth);

} // extern "C"

#endif
