#include "stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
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
// Carried between reads: up to 3 bytes of a split character and 20 bytes of
// a possible hex escape (a marker and one digit).
constexpr std::size_t carry_max = 32;
constexpr std::size_t out_size = ICVCONV_BUFFER_SIZE;
constexpr std::size_t unit = 4;

std::uint32_t read_value(const std::byte *p, bool little_endian) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < unit; ++i) {
    const std::size_t k = little_endian ? unit - 1 - i : i;
    v = (v << 8) | static_cast<std::uint32_t>(p[k]);
  }
  return v;
}

// True when the k characters at p are the start of an escape with one of
// the markers in force: the first min(k, 4) match the marker, a fifth
// would be the first digit.
bool may_begin_escape(const std::byte *p, std::size_t k, bool little_endian,
                      std::uint32_t flags) {
  static const char *const markers[2] = {"IL--", "NI--"};
  const bool in_force[2] = {(flags & ICV_FLAG_ILLEGAL_RESTORE_HEX) != 0,
                            (flags & ICV_FLAG_NONIDENTICAL_RESTORE_HEX) != 0};
  const std::size_t n = k < 4 ? k : 4;
  for (int m = 0; m < 2; ++m) {
    if (!in_force[m]) {
      continue;
    }
    bool match = true;
    for (std::size_t i = 0; i < n && match; ++i) {
      match = read_value(p + i * unit, little_endian) ==
              static_cast<unsigned char>(markers[m][i]);
    }
    if (match) {
      return true;
    }
  }
  return false;
}

// Bytes of the have buffered ones that can be converted now without
// knowing what follows: whole characters, less a tail that could begin a
// hex escape. The earliest possible start is taken, so that an escape that
// began earlier is never cut ("NI" must not lose its N to an "I").
std::size_t decidable(const std::byte *buf, std::size_t have,
                      bool little_endian, std::uint32_t flags) {
  const std::size_t whole = have - have % unit;
  if ((flags & (ICV_FLAG_ILLEGAL_RESTORE_HEX |
                ICV_FLAG_NONIDENTICAL_RESTORE_HEX)) == 0) {
    return whole;
  }
  for (std::size_t k = 5; k >= 1; --k) {
    if (whole >= k * unit &&
        may_begin_escape(buf + whole - k * unit, k, little_endian, flags)) {
      return whole - k * unit;
    }
  }
  return whole;
}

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

stream_outcome convert_stream(icv::host::converter &conv, int fd,
                              const stream_policy &policy, sink &out,
                              progress_meter *progress) {
  using kind = stream_outcome::kind;
  const auto in = std::make_unique<std::byte[]>(read_size + carry_max);
  const auto obuf = std::make_unique<std::byte[]>(out_size);
  stream_outcome res;
  conv.reset();

  std::size_t have = 0;   // bytes buffered at in[0]
  std::uint64_t base = 0; // input offset of in[0]
  std::size_t olen = 0;   // bytes waiting in obuf
  bool eof = false, order_known = false, little_endian = false;

  auto flush = [&]() {
    if (olen > 0 && !out.write(obuf.get(), olen)) {
      res.what = kind::write_error;
      res.error = errno;
      return false;
    }
    olen = 0;
    return true;
  };
  auto stop = [&](kind k) {
    // Everything converted before the stop is written first.
    if (flush()) {
      res.what = k;
    }
    return res;
  };

  for (;;) {
    if (!eof) {
      const ssize_t n = read_some(fd, in.get() + have, read_size);
      if (n < 0) {
        res.error = errno;
        return stop(kind::read_error);
      }
      if (n == 0) {
        eof = true;
      } else {
        have += static_cast<std::size_t>(n);
        res.bytes_read += static_cast<std::uint64_t>(n);
      }
    }
    if (!order_known && base == 0 && have >= unit) {
      // The text's byte order, as the module decides it from its first
      // character: little-endian only after the mark FF FE 00 00.
      const unsigned char le_mark[4] = {0xFF, 0xFE, 0x00, 0x00};
      little_endian = std::memcmp(in.get(), le_mark, unit) == 0;
      order_known = true;
    }
    const std::size_t hand =
        eof ? have : decidable(in.get(), have, little_endian, policy.flags);

    std::size_t pos = 0;
    while (pos < hand) {
      const auto s = conv.convert(
          std::span<const std::byte>(in.get() + pos, hand - pos),
          std::span<std::byte>(obuf.get() + olen, out_size - olen));
      pos += s.consumed;
      olen += s.written;
      if (!s.error) {
        if (s.consumed == 0) {
          res.offset = base + pos;
          return stop(kind::stalled);
        }
        continue;
      }
      const std::uint64_t at = base + pos;
      if (s.error == std::errc::argument_list_too_long) {
        // The next write did not fit the room left: drain and go on. With
        // the whole buffer free it would never fit.
        if (s.consumed == 0 && s.written == 0 && olen == 0) {
          res.offset = at;
          return stop(kind::stalled);
        }
        if (!flush()) {
          return res;
        }
      } else if (s.error == std::errc::illegal_byte_sequence &&
                 hand - pos >= unit) {
        if (policy.omit) {
          if (res.omitted++ == 0) {
            res.first_omitted = at;
          }
          pos += unit; // what the module's discard policy does
        } else {
          res.offset = at;
          res.value = read_value(in.get() + pos, little_endian);
          return stop(kind::illegal);
        }
      } else if (s.error == std::errc::invalid_argument && eof &&
                 hand - pos < unit) {
        if (policy.omit) {
          if (res.omitted++ == 0) {
            res.first_omitted = at;
          }
          pos = hand;
        } else {
          res.offset = at;
          res.length = hand - pos;
          return stop(kind::cut_short);
        }
      } else {
        res.offset = at;
        res.error = s.error.value();
        return stop(kind::module_error);
      }
    }

    std::memmove(in.get(), in.get() + hand, have - hand);
    base += hand;
    have -= hand;
    if (eof) {
      break;
    }
    if (progress != nullptr) {
      progress->update(res.bytes_read);
    }
  }
  if (flush() && progress != nullptr) {
    progress->update(res.bytes_read);
  }
  return res;
}

} // namespace icvconv
