// The C API of the host library: thin wrappers over the C++ API that turn
// its results into codes and keep every exception inside.
#include <icv/host.h>

#include "host_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// The handle a C caller holds. The converter sits in it by value, so the one new in icv_host_open
// and the one delete in icv_host_close cover its whole life.
struct icv_host_converter {
  icv::host::converter conv;
};

namespace {

using icv::host::errc;

// Loading codes keep their values, so one cast carries them over.
static_assert(static_cast<int>(ICV_HOST_BAD_NAME) ==
              static_cast<int>(errc::bad_name));
static_assert(static_cast<int>(ICV_HOST_IO_ERROR) ==
              static_cast<int>(errc::io_error));
// The loading codes end right before this one, so the range tests in load_error and
// icv_host_strerror stop short of the conversion codes.
static_assert(ICV_HOST_IO_ERROR + 1 == ICV_HOST_OUTPUT_FULL);

// EINVAL has no case here because its meaning depends on the call: conversion_error and
// control_error each pick it out first, and elsewhere it ends as ICV_HOST_FAILED.
icv_host_error from_errno(int e) {
  switch (e) {
  case 0:
    return ICV_HOST_OK;
  case E2BIG:
    return ICV_HOST_OUTPUT_FULL;
  case EILSEQ:
    return ICV_HOST_ILLEGAL_INPUT;
  case ENOMEM:
    return ICV_HOST_NO_MEMORY;
  default:
    return ICV_HOST_FAILED;
  }
}

// A conversion's error: EINVAL there is a cut-short character.
icv_host_error conversion_error(const std::error_code &ec) {
  if (!ec) {
    return ICV_HOST_OK;
  }
  // The value is an errno number only in the generic category; in another one the same number may
  // mean something else, so it is not looked at.
  if (ec.category() != std::generic_category()) {
    return ICV_HOST_FAILED;
  }
  return ec.value() == EINVAL ? ICV_HOST_TRUNCATED_INPUT
                              : from_errno(ec.value());
}

// A control request's error: EINVAL there is an undefined request.
icv_host_error control_error(const std::error_code &ec) {
  // Both values must be taken out before the fall-through, since conversion_error would report
  // EINVAL as truncated input and ENOTSUP as a plain failure.
  if (ec.category() == std::generic_category()) {
    if (ec.value() == EINVAL) {
      return ICV_HOST_BAD_REQUEST;
    }
    if (ec.value() == ENOTSUP) {
      return ICV_HOST_NOT_SUPPORTED;
    }
  }
  return conversion_error(ec);
}

// Maps a failure of the loader or of opening a converter, which comes either in the library's own
// category or as an errno value.
icv_host_error load_error(const std::error_code &ec) {
  if (ec.category() == icv::host::category()) {
    const int v = ec.value();
    // Without the range test the cast could yield an unrelated code: ICV_HOST_IO_ERROR + 1, say,
    // would read as ICV_HOST_OUTPUT_FULL.
    if (v >= ICV_HOST_BAD_NAME && v <= ICV_HOST_IO_ERROR) {
      return static_cast<icv_host_error>(v);
    }
    return ICV_HOST_FAILED;
  }
  return ec.category() == std::generic_category() ? from_errno(ec.value())
                                                  : ICV_HOST_FAILED;
}

// Cuts the text to fit and always ends it with a null byte: "abcdef" into 4 bytes gives "abc". A
// null or zero-sized buffer means the caller wants no message.
void put_message(char *buf, std::size_t size, const char *text) {
  if (buf == nullptr || size == 0) {
    return;
  }
  const std::size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

// Runs f, whose exceptions become codes: only std::bad_alloc is expected.
template <class F> icv_host_error guarded(F f) noexcept {
  // An exception must not unwind into a C caller. What f stored before throwing stays, so the
  // functions below store through the caller's pointers only after the calls that can throw.
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return ICV_HOST_NO_MEMORY;
  } catch (...) {
    return ICV_HOST_FAILED;
  }
}

} // namespace

extern "C" {

// On failure *conv is null, provided conv itself is not, and message holds the reason; on success
// message is empty. Null options leave the defaults of search_options.
icv_host_error icv_host_open(const char *from, const char *to, uint32_t flags,
                             const icv_host_options *options,
                             icv_host_converter **conv, char *message,
                             size_t message_size) {
  put_message(message, message_size, "");
  if (conv != nullptr) {
    *conv = nullptr;
  }
  if (from == nullptr || to == nullptr || conv == nullptr) {
    put_message(message, message_size,
                "a null encoding name or converter pointer");
    return ICV_HOST_INVALID_ARGUMENT;
  }
  const icv_host_error rc = guarded([&]() -> icv_host_error {
    icv::host::search_options opts;
    if (options != nullptr) {
      if (options->module_dir != nullptr) {
        opts.module_dir = options->module_dir;
      }
      // The C field has the opposite sense, so a zero-filled options struct keeps the environment
      // in use.
      opts.use_environment = options->ignore_environment == 0;
    }
    auto ld = icv::host::loader::create(opts);
    if (!ld) {
      put_message(message, message_size, ld.error().message.c_str());
      return load_error(ld.error().code);
    }
    auto c = ld->open(from, to, flags);
    if (!c) {
      put_message(message, message_size, c.error().message.c_str());
      return load_error(c.error().code);
    }
    *conv = new icv_host_converter{std::move(*c)};
    return ICV_HOST_OK;
  });
  // An exception leaves guarded without a text, so the general one is put in. A message already
  // stored by a failed load says more and is kept.
  if (rc == ICV_HOST_NO_MEMORY && message != nullptr && message_size != 0 &&
      message[0] == '\0') {
    put_message(message, message_size, icv_host_strerror(rc));
  }
  return rc;
}

icv_host_error icv_host_convert(icv_host_converter *conv, const void *in,
                                size_t in_size, void *out, size_t out_size,
                                icv_host_step *step) {
  if (step == nullptr) {
    return ICV_HOST_INVALID_ARGUMENT;
  }
  *step = icv_host_step{};
  // A null buffer is accepted when its size is 0, as an empty span.
  if (conv == nullptr || (in == nullptr && in_size != 0) ||
      (out == nullptr && out_size != 0)) {
    step->error = ICV_HOST_INVALID_ARGUMENT;
    return step->error;
  }
  const auto s =
      conv->conv.convert({static_cast<const std::byte *>(in), in_size},
                         {static_cast<std::byte *>(out), out_size});
  // The counts are stored on an error too: after ICV_HOST_OUTPUT_FULL the caller can drain the
  // output and go on at in + consumed.
  step->consumed = s.consumed;
  step->written = s.written;
  step->replacements = s.replacements;
  step->error = conversion_error(s.error);
  step->offset = s.offset;
  return step->error;
}

icv_host_error icv_host_reset(icv_host_converter *conv) {
  if (conv == nullptr) {
    return ICV_HOST_INVALID_ARGUMENT;
  }
  conv->conv.reset();
  return ICV_HOST_OK;
}

// arg carries the request's argument in and its result out; on failure it keeps the value the
// caller gave.
icv_host_error icv_host_control(icv_host_converter *conv, int32_t request,
                                int32_t *arg) {
  if (conv == nullptr || arg == nullptr) {
    return ICV_HOST_INVALID_ARGUMENT;
  }
  return guarded([&]() -> icv_host_error {
    const auto r = conv->conv.control(request, *arg);
    if (!r) {
      return control_error(r.error().code);
    }
    *arg = *r;
    return ICV_HOST_OK;
  });
}

icv_host_error icv_host_get_flags(icv_host_converter *conv, uint32_t *flags) {
  if (conv == nullptr || flags == nullptr) {
    return ICV_HOST_INVALID_ARGUMENT;
  }
  return guarded([&]() -> icv_host_error {
    const auto r = conv->conv.flags();
    if (!r) {
      return control_error(r.error().code);
    }
    *flags = *r;
    return ICV_HOST_OK;
  });
}

icv_host_error icv_host_set_flags(icv_host_converter *conv, uint32_t flags) {
  if (conv == nullptr) {
    return ICV_HOST_INVALID_ARGUMENT;
  }
  return guarded([&]() -> icv_host_error {
    const std::error_code ec = conv->conv.set_flags(flags);
    return ec ? control_error(ec) : ICV_HOST_OK;
  });
}

icv_host_error icv_host_convert_all(icv_host_converter *conv, const void *in,
                                    size_t in_size, uint32_t flags,
                                    icv_host_oneshot *result) {
  if (result == nullptr) {
    return ICV_HOST_INVALID_ARGUMENT;
  }
  *result = icv_host_oneshot{};
  if (conv == nullptr || (in == nullptr && in_size != 0)) {
    result->error = ICV_HOST_INVALID_ARGUMENT;
    return result->error;
  }
  // Runs on the converter's owner with the flags passed here, not on conv's own conversion. The
  // result was zeroed above, so running out of memory reports no output and no counts.
  result->error = guarded([&]() -> icv_host_error {
    auto o = icv::host::convert_all(
        *conv->conv.owner(), {static_cast<const std::byte *>(in), in_size},
        flags);
    // An empty output stays a null pointer of size 0. malloc(0) may return null, which would pass
    // for lack of memory.
    if (!o.output.empty()) {
      // Taken from malloc, not new, so that a C caller can release it with free; the block belongs
      // to the caller from here on.
      auto *copy = static_cast<unsigned char *>(std::malloc(o.output.size()));
      if (copy == nullptr) {
        return ICV_HOST_NO_MEMORY;
      }
      std::memcpy(copy, o.output.data(), o.output.size());
      result->output = copy;
      result->output_size = o.output.size();
    }
    // Reached with a conversion error as well, so the caller gets the output made up to then
    // together with the code.
    result->consumed = o.consumed;
    result->replacements = o.replacements;
    return conversion_error(o.error);
  });
  return result->error;
}

void icv_host_close(icv_host_converter *conv) { delete conv; }

const char *icv_host_strerror(icv_host_error code) {
  // A C caller may pass any int. It is read as one: in C++ a value outside
  // the enumerators' range may not be loaded as the enum type.
  static_assert(sizeof code == sizeof(int));
  int v;
  std::memcpy(&v, &code, sizeof v);
  // Loading codes take their text from the C++ side, which the equal values asserted at the top
  // allow.
  if (v >= ICV_HOST_BAD_NAME && v <= ICV_HOST_IO_ERROR) {
    return icv::host::errc_message(static_cast<errc>(v));
  }
  // The switch is over an int, so the compiler does not warn about a missing enumerator: a new
  // code without a case here reads as unknown.
  switch (v) {
  case ICV_HOST_OK:
    return "success";
  case ICV_HOST_OUTPUT_FULL:
    return "output buffer too small for the next character";
  case ICV_HOST_ILLEGAL_INPUT:
    return "illegal input character";
  case ICV_HOST_TRUNCATED_INPUT:
    return "incomplete character at the end of the input";
  case ICV_HOST_BAD_REQUEST:
    return "undefined control request";
  case ICV_HOST_NOT_SUPPORTED:
    return "control request refused by the module";
  case ICV_HOST_NO_MEMORY:
    return "out of memory";
  case ICV_HOST_INVALID_ARGUMENT:
    return "invalid argument (a null converter or buffer)";
  case ICV_HOST_FAILED:
    return "unexpected failure";
  default:
    return "unknown error code";
  }
}

} // extern "C"
