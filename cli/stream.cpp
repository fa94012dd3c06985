#include "stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>

namespace icvconv {

namespace {

// Fixed buffer sizes. Measured on 512 MiB files from the page cache to
// /dev/null, once the conversion had become fast: 64 KiB is the quickest
// (0.092 s for mixed text, 0.069 s for CJK), ahead of 48 KiB, 128 KiB (0.112 s
// and 0.091 s, the kernel's copy into a larger buffer costing more than the
// calls saved) and larger sizes; through a pipe every size from 64 KiB up
// runs the same. Overridable at build time to measure others.
#ifndef ICVCONV_BUFFER_SIZE
#define ICVCONV_BUFFER_SIZE (64 * 1024)
#endif
constexpr std::size_t read_size = ICVCONV_BUFFER_SIZE;
constexpr std::size_t out_size = ICVCONV_BUFFER_SIZE;

// Reads once, retrying interruptions.
ssize_t read_some(int fd, std::byte *p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) {
      return r;
    }
  }
}

} // namespace

stream_outcome convert_stream(icv::host::converter &conv, int fd, bool omit,
                              icv::host::sink &out, progress_meter *progress) {
  const auto in = std::make_unique<std::byte[]>(read_size);
  icv::host::feeder text(conv, {.omit = omit}, out_size);
  stream_outcome res;
  for (;;) {
    const ssize_t n = read_some(fd, in.get(), read_size);
    if (n < 0) {
      res.read_error = errno;
      text.flush(out); // what was converted before the failure
      res.text = text.outcome();
      res.evidence = text.evidence();
      return res;
    }
    if (n == 0) {
      break;
    }
    if (!text.feed(std::span(in.get(), static_cast<std::size_t>(n)), out)) {
      res.text = text.outcome();
      res.evidence = text.evidence();
      return res;
    }
    if (progress != nullptr) {
      progress->update(text.fed());
    }
  }
  res.text = text.finish(out);
  res.evidence = text.evidence();
  if (res.text.what == icv::host::text_outcome::kind::done &&
      progress != nullptr) {
    progress->update(text.fed());
  }
  return res;
}

} // namespace icvconv
