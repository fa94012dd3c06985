// The feeder: a text in pieces through a converter.
#include <icv/feeder.hpp>
#include <icv/text.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace icv::host {

namespace {

// What a host must know of the texts these modules read, whose rules for
// byte-order marks, policies and hex escapes <icv/icv.h> states.
constexpr std::size_t unit = ICV_CHAR_BYTES;
// Flags under which the module handles illegal characters without saying
// how many there were.
constexpr std::uint32_t silent_policies =
    ICV_FLAG_ILLEGAL_REPLACE_HEX | ICV_FLAG_ILLEGAL_DISCARD;
// The markers of hex escapes, each restored under a flag of its own.
constexpr std::size_t marker_chars = ICV_ESCAPE_MARKER_CHARS,
                      escape_chars = ICV_ESCAPE_CHARS;
struct escape_marker {
  std::uint32_t flag;
  char text[marker_chars + 1];
};
constexpr escape_marker markers[] = {
    {ICV_FLAG_ILLEGAL_RESTORE_HEX, ICV_ESCAPE_MARKER_ILLEGAL},
    {ICV_FLAG_NONIDENTICAL_RESTORE_HEX, ICV_ESCAPE_MARKER_NONIDENTICAL},
};
constexpr std::uint32_t restore_flags =
    ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX;

// Whole characters at the end of what is handed that may begin an escape
// completed only by what follows: all of one but its last digit.
constexpr std::size_t escape_hold = (escape_chars - 1) * unit;
// Carried at most: those characters and the cut bytes of the next one.
constexpr std::size_t carry_max = escape_hold + unit - 1;
// Joined to the carry from the next piece: enough that all of the carry can
// be decided, and whole characters in all (so at most unit - 1 more).
constexpr std::size_t join_max = escape_hold + unit - 1;
constexpr std::size_t join_size(std::size_t carried) {
  return escape_hold + (unit - (carried + escape_hold) % unit) % unit;
}
constexpr std::size_t min_buffer = 64; // above the longest single write

// The order a module reads a text without a mark in, found by converting
// an "A" written each way: the form that comes out as U+0041 is the one.
// A module that converts neither is taken as big-endian. The converter is
// reset afterwards.
bool reads_little_endian(converter &conv) {
  static constexpr unsigned char le_a[unit] = {0x41, 0x00, 0x00, 0x00};
  static constexpr unsigned char be_a[unit] = {0x00, 0x00, 0x00, 0x41};
  auto gives_a = [&](const unsigned char *in) {
    std::byte out[min_buffer];
    conv.reset();
    const auto s = conv.convert(std::as_bytes(std::span(in, unit)), out);
    return !s.error && s.consumed == unit && s.written == 2 &&
           out[0] == std::byte{0x00} && out[1] == std::byte{0x41};
  };
  const bool little = !gives_a(be_a) && gives_a(le_a);
  conv.reset();
  return little;
}

} // namespace

sink::~sink() = default;

feeder::feeder(converter &conv, feed_policy policy, std::size_t buffer_size)
    : conv_(&conv), policy_(policy),
      out_(std::make_unique<std::byte[]>(std::max(buffer_size, min_buffer))),
      out_size_(std::max(buffer_size, min_buffer)) {
  static_assert(sizeof carry_ >= carry_max + join_max);
  // The module's own order is a fact of the module: found once.
  default_little_endian_ = reads_little_endian(conv);
  restart();
}

void feeder::restart() {
  conv_->reset();
  // A module that cannot tell its flags is taken to restore both escapes:
  // carrying a possible one costs only a later hand-over.
  const auto flags = conv_->flags();
  restoring_ = flags ? *flags & restore_flags : restore_flags;
  recount_all_ = flags && (*flags & silent_policies) != 0;
  replacing_ = flags && (*flags & ICV_FLAG_REPLACE_INVALID) != 0;
  out_len_ = carry_len_ = 0;
  base_ = fed_ = 0;
  order_known_ = stopped_ = false;
  deciding_ = true;
  little_endian_ = default_little_endian_;
  evidence_ = byte_order_evidence{};
  evidence_.little_endian = little_endian_;
  outcome_ = text_outcome{};
}

void feeder::learn_byte_order(const std::byte *p, std::size_t n) {
  // The module decides from the first character of the text, as here.
  if (order_known_ || base_ != 0 || n < unit) {
    return;
  }
  order_known_ = true;
  const std::uint32_t first = read_character(p, false);
  if (first == ICV_MARK_LITTLE_ENDIAN || first == ICV_MARK_BIG_ENDIAN) {
    little_endian_ = p[0] != std::byte{0x00};
    evidence_.marked = true;
    deciding_ = false;
  }
  evidence_.little_endian = little_endian_;
}

// Looks at the whole characters of the n bytes at p, the next ones handed to
// the module, for the first that does not read as a character both ways:
// U+0000 and U+xx00 up to U+10FF00 do, and tell nothing of the order. That
// one is the first the module could stop at, so it is seen even when the
// text stops there.
void feeder::judge_first_character(const std::byte *p, std::size_t n) {
  for (std::size_t i = 0; deciding_ && n - i >= unit; i += unit) {
    const std::uint32_t v = read_character(p + i, little_endian_);
    const bool here = legal_character(v);
    const bool there = legal_character(__builtin_bswap32(v));
    if (!here || !there) {
      deciding_ = false;
      evidence_.first_swapped = !here && there;
    }
  }
}

byte_order_evidence feeder::evidence() const noexcept {
  byte_order_evidence e = evidence_;
  e.characters = fed_ / unit;
  return e;
}

// True when the chars characters at p are the start of an escape with one
// of the markers in force: the first min(chars, 4) match the marker, a
// fifth would be the first digit.
bool feeder::may_begin_escape(const std::byte *p, std::size_t chars) const {
  const std::size_t n = std::min(chars, marker_chars);
  for (const auto &m : markers) {
    if ((restoring_ & m.flag) == 0) {
      continue;
    }
    bool match = true;
    for (std::size_t i = 0; i < n && match; ++i) {
      match = read_character(p + i * unit, little_endian_) ==
              static_cast<unsigned char>(m.text[i]);
    }
    if (match) {
      return true;
    }
  }
  return false;
}

// Bytes of the n at p that can be converted without knowing what follows:
// whole characters, less a tail that could begin an escape. The earliest
// possible start is taken, so that an escape that began earlier is never
// cut ("NI" must not lose its N to an "I").
std::size_t feeder::decidable(const std::byte *p, std::size_t n) const {
  const std::size_t whole = n - n % unit;
  if (restoring_ == 0) {
    return whole;
  }
  for (std::size_t k = escape_chars - 1; k >= 1; --k) {
    if (whole >= k * unit && may_begin_escape(p + whole - k * unit, k)) {
      return whole - k * unit;
    }
  }
  return whole;
}

bool feeder::flush(sink &out) {
  if (out_len_ > 0 && !out.write(std::span(out_.get(), out_len_))) {
    outcome_.what = text_outcome::kind::write_error;
    outcome_.error = errno;
    stopped_ = true;
    return false;
  }
  out_len_ = 0;
  return true;
}

bool feeder::stop(text_outcome::kind what, std::uint64_t at, sink &out) {
  outcome_.offset = at;
  // Everything converted before the stop is written first.
  if (flush(out)) {
    outcome_.what = what;
  }
  stopped_ = true;
  return false;
}

// Converts all n bytes at p, which begin at base_; last when they end the
// text. Returns false when the text stopped.
bool feeder::convert(const std::byte *p, std::size_t n, bool last, sink &out) {
  using kind = text_outcome::kind;
  std::size_t pos = 0;
  auto omit = [&](std::uint64_t at) {
    if (outcome_.omitted++ == 0) {
      outcome_.first_omitted = at;
    }
  };
  auto recount = [&](const std::byte *q, std::size_t len) {
    const auto c = count_illegal(std::span(q, len), little_endian_);
    evidence_.bad += c.illegal;
    evidence_.bad_swapped += c.swapped;
  };
  judge_first_character(p, n);
  while (pos < n) {
    const auto s =
        conv_->convert(std::span(p + pos, n - pos),
                       std::span(out_.get() + out_len_, out_size_ - out_len_));
    // A call that ends in an error (for want of output room, say) reports
    // no replacements even when it made some: read again what it consumed.
    if (recount_all_ || s.replacements > 0 || (replacing_ && s.error)) {
      recount(p + pos, s.consumed);
    }
    pos += s.consumed;
    out_len_ += s.written;
    const std::uint64_t at = base_ + pos;
    if (!s.error) {
      if (s.consumed == 0) {
        return stop(kind::stalled, at, out);
      }
      continue;
    }
    if (s.error == std::errc::argument_list_too_long) {
      // The next write did not fit the room left: drain and go on. With the
      // whole buffer free it would never fit.
      if (s.consumed == 0 && s.written == 0 && out_len_ == 0) {
        return stop(kind::stalled, at, out);
      }
      if (!flush(out)) {
        return false;
      }
    } else if (s.error == std::errc::illegal_byte_sequence && n - pos >= unit) {
      if (!policy_.omit) {
        outcome_.value = read_character(p + pos, little_endian_);
        return stop(kind::illegal, at, out);
      }
      omit(at);
      recount(p + pos, unit);
      pos += unit; // the character, as the module's discard flag skips it
    } else if (s.error == std::errc::invalid_argument && last &&
               n - pos < unit) {
      if (!policy_.omit) {
        outcome_.length = n - pos;
        return stop(kind::cut_short, at, out);
      }
      omit(at);
      pos = n;
    } else {
      outcome_.error = s.error.value();
      return stop(kind::module_error, at, out);
    }
  }
  base_ += n;
  return true;
}

bool feeder::feed(std::span<const std::byte> piece, sink &out) {
  if (stopped_) {
    return false;
  }
  if (piece.empty()) {
    return true;
  }
  fed_ += piece.size();
  if (carry_len_ > 0) {
    // The carry and the start of the piece, joined: once join_size bytes
    // are there, all of the carry can be decided, and what is left over
    // still stands in the piece.
    const std::size_t take = std::min(piece.size(), join_size(carry_len_));
    std::memcpy(carry_ + carry_len_, piece.data(), take);
    const std::size_t joined = carry_len_ + take;
    learn_byte_order(carry_, joined);
    const std::size_t hand = decidable(carry_, joined);
    if (!convert(carry_, hand, false, out)) {
      return false;
    }
    const std::size_t left = joined - hand;
    if (take == piece.size()) {
      std::memmove(carry_, carry_ + hand, left);
      carry_len_ = left;
      return true;
    }
    carry_len_ = 0;
    piece = piece.subspan(take - left); // left <= take: hand covers the carry
  }
  learn_byte_order(piece.data(), piece.size());
  const std::size_t hand = decidable(piece.data(), piece.size());
  if (!convert(piece.data(), hand, false, out)) {
    return false;
  }
  carry_len_ = piece.size() - hand;
  std::memcpy(carry_, piece.data() + hand, carry_len_);
  return true;
}

const text_outcome &feeder::finish(sink &out) {
  if (!stopped_ && convert(carry_, carry_len_, true, out)) {
    carry_len_ = 0;
    flush(out);
  }
  stopped_ = true;
  return outcome_;
}

} // namespace icv::host
