#include "stream.hpp"

#include <icv/text.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace icvconv {

namespace {

// Fixed buffer sizes: 64 KiB was the quickest of the sizes tried on large
// files from the page cache (above it the kernel's copy into the larger
// buffer costs more than the calls it saves; through a pipe every size from
// 64 KiB up runs the same). Overridable at build time to measure others.
#ifndef ICVCONV_BUFFER_SIZE
#define ICVCONV_BUFFER_SIZE (64 * 1024)
#endif
constexpr std::size_t read_size = ICVCONV_BUFFER_SIZE;
constexpr std::size_t out_size = ICVCONV_BUFFER_SIZE;
constexpr std::size_t unit = ICV_CHAR_BYTES; // one UTF-32 character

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

stream_outcome convert_fd(icv::host::converter &conv, int fd, bool omit,
                          icv::host::sink &out, progress_meter *progress,
                          glibc_stage *stage) {
  // Room before the piece for the bytes of a character cut by the end of
  // the last one: a glibc stage's positions are told as offsets in the text
  // by converting those bytes and the piece again.
  constexpr std::size_t headroom = unit;
  const auto buffer = std::make_unique<std::byte[]>(headroom + read_size);
  std::byte *const in = buffer.get() + headroom;
  icv::host::feeder text(conv, {.omit = omit}, out_size);
  icv::host::sink &first = stage != nullptr ? *stage : out;
  stream_outcome res;
  // The text's bytes from offset tail_at on that the module has not yet
  // converted (what the feeder carries, before in), and how much of its
  // output the stage had taken when they were left over.
  std::size_t tail = 0;
  std::uint64_t tail_at = 0, taken_at_tail = 0;
  std::optional<std::uint64_t> first_omitted; // by the stage, in the text
  // After the module converted the bytes before in and the n at in: tells
  // the stage's positions in them as offsets.
  const auto settle = [&](std::size_t n) {
    if (stage == nullptr) {
      return;
    }
    const std::span kept(in - tail, tail + n);
    const bool le = text.evidence().little_endian;
    if (stage->omitted() > 0 && !first_omitted) {
      first_omitted = input_offset(conv, le, tail_at, kept,
                                   stage->first_omitted() - taken_at_tail);
    }
    if (const auto &s = stage->stopped()) {
      res.not_in_target = stream_outcome::unrepresentable{
          input_offset(conv, le, tail_at, kept, s->at - taken_at_tail),
          s->value};
    }
  };
  const auto end = [&](const icv::host::text_outcome &t) {
    res.text = t;
    res.evidence = text.evidence();
    // Whatever ended the text, what was converted goes out, and a target
    // with shift states returns to its initial one; unless the stage's own
    // sink failed.
    using kind = icv::host::text_outcome::kind;
    if (stage != nullptr && (t.what != kind::write_error || stage->stopped()) &&
        !stage->finish() && !stage->stopped()) {
      res.text.what = kind::write_error;
      res.text.error = errno;
    }
    if (first_omitted) {
      res.text.first_omitted =
          res.text.omitted == 0
              ? *first_omitted
              : std::min(res.text.first_omitted, *first_omitted);
      res.text.omitted += stage->omitted();
    }
    return res;
  };
  if (stage != nullptr) {
    stage->restart();
  }
  for (;;) {
    const ssize_t n = read_some(fd, in, read_size);
    if (n < 0) {
      res.read_error = errno;
      text.flush(first); // what was converted before the failure
      settle(0);
      return end(text.outcome());
    }
    if (n == 0) {
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    // With a stage, all the piece's output goes to it before the next read.
    if (!text.feed(std::span(in, got), first) ||
        (stage != nullptr && !text.flush(first))) {
      settle(got);
      return end(text.outcome());
    }
    settle(got);
    if (stage != nullptr) {
      // Whole characters were converted; the rest waits in the feeder.
      const std::size_t left = static_cast<std::size_t>(text.fed() % unit);
      std::memmove(in - left, in + got - left, left);
      tail = left;
      tail_at = text.fed() - left;
      taken_at_tail = stage->taken();
    }
    if (progress != nullptr) {
      progress->update(text.fed());
    }
  }
  const icv::host::text_outcome t = text.finish(first);
  settle(0);
  end(t);
  if (res.text.what == icv::host::text_outcome::kind::done &&
      progress != nullptr) {
    progress->update(text.fed());
  }
  return res;
}

} // namespace icvconv
