// What the source files of the host library share.
#ifndef ICV_HOST_INTERNAL_HPP
#define ICV_HOST_INTERNAL_HPP

#include <icv/host.hpp>

#include <string>
#include <utility>

namespace icv::host {

// The sentence of a loading error's code, or "unknown error" for a value
// outside the enumeration.
const char *errc_message(errc e) noexcept;

inline failure fail(errc e, std::string message) {
  return failure{make_error_code(e), std::move(message)};
}

} // namespace icv::host

#endif
