// icv/feeder.hpp - converting a text that arrives in pieces.
//
// A module converts whole characters only, and restores a hex escape only
// when one call sees all of it. A host that reads a text piece by piece
// (from a file, a pipe, a socket) therefore has to keep back what cannot be
// decided yet: the bytes of a character cut by the end of a piece, and
// under a restore flag the characters that may be the start of an escape.
// A feeder does that over a converter. It hands the module what can be
// decided, carries the rest into the next piece, knows the rules that apply
// at the end of the text, and can omit bad characters, counting them: the
// output and the outcome do not depend on how the text was cut.
#ifndef ICV_FEEDER_HPP
#define ICV_FEEDER_HPP

#include <icv/byte_order.hpp>
#include <icv/host.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace icv::host {

// Where a feeder writes converted bytes.
class ICV_HOST_API sink {
public:
  virtual ~sink();
  // Takes all of bytes; returns false, with errno set, when it cannot.
  virtual bool write(std::span<const std::byte> bytes) = 0;
};

struct feed_policy {
  // Skip illegal characters and a cut-short final character, counting them,
  // instead of stopping there. (Flags that replace or escape bad characters
  // act first: only what they leave as an error is omitted.)
  bool omit = false;
};

// What became of a text.
struct text_outcome {
  enum class kind {
    done,         // converted so far; after finish(), to its end
    illegal,      // an illegal character stopped the conversion
    cut_short,    // the text ended inside a character
    write_error,  // the sink failed (error: its errno)
    stalled,      // the module made no progress (a faulty module)
    module_error, // the module failed in a way it should not (error: errno)
  };
  kind what = kind::done;
  std::uint64_t offset = 0;  // byte offset in the text where it stopped: the
                             // bad character, or where the module failed
  std::uint32_t value = 0;   // illegal: its value in the text's byte order
  std::size_t length = 0;    // cut_short: bytes of the incomplete character
  int error = 0;             // write_error, module_error: errno
  std::uint64_t omitted = 0; // characters skipped under omit
  std::uint64_t first_omitted = 0; // byte offset of the first of them
};

// Feeds one text at a time through a converter. Converted bytes collect in
// an output buffer of the feeder's own, which goes to the sink whenever it
// is full, when the text stops and at its end; nothing else is allocated
// and nothing is copied but the few bytes carried between pieces.
class ICV_HOST_API feeder {
public:
  static constexpr std::size_t default_buffer_size = 64 * 1024;

  // Starts a text on conv: resets it and reads its flags, which must not
  // change until the text ends. conv must outlive the feeder. buffer_size
  // is the output buffer's (at least 64 bytes are taken).
  explicit feeder(converter &conv, feed_policy policy = {},
                  std::size_t buffer_size = default_buffer_size);
  feeder(const feeder &) = delete;
  feeder &operator=(const feeder &) = delete;

  // Converts what of the next piece can be decided now, writing to out; the
  // rest waits for the next piece or finish(). Returns false once the text
  // has stopped (outcome() says why); pieces given then are ignored.
  bool feed(std::span<const std::byte> piece, sink &out);

  // The text has ended: converts what was carried, applying the rules of
  // the end (a cut-short character is reported or omitted here), writes
  // out everything and returns the outcome. Later pieces are ignored.
  const text_outcome &finish(sink &out);

  // Writes out what was converted so far and keeps what was carried, for a
  // caller that must stop early (its input failed). Returns false when the
  // sink failed (the outcome then says write_error).
  bool flush(sink &out);

  // Starts a new text on the same converter, as the constructor does.
  void restart();

  const text_outcome &outcome() const noexcept { return outcome_; }

  // Bytes given to feed() since the text started.
  std::uint64_t fed() const noexcept { return fed_; }

  // What the text showed so far of its byte order (see icv/byte_order.hpp).
  // The characters a policy of the module's flags replaced, escaped or
  // discarded are counted by reading again what the module converted:
  // every piece under the hex-escape and discard flags, under the
  // replacement flag the stretches in which the module reports replacements
  // or that end in an error (which reports none), so that every replaced
  // character counts however the text is cut and whatever the output room.
  byte_order_evidence evidence() const noexcept;

private:
  bool convert(const std::byte *p, std::size_t n, bool last, sink &out);
  bool stop(text_outcome::kind what, std::uint64_t at, sink &out);
  std::size_t decidable(const std::byte *p, std::size_t n) const;
  bool may_begin_escape(const std::byte *p, std::size_t chars) const;
  void learn_byte_order(const std::byte *p, std::size_t n);
  void judge_first_character(const std::byte *p, std::size_t n);

  converter *conv_;
  feed_policy policy_;
  std::uint32_t restoring_ = 0; // the restore flags in force
  std::unique_ptr<std::byte[]> out_;
  std::size_t out_size_, out_len_ = 0;
  // What was carried, and room to join it to the start of the next piece.
  std::byte carry_[64];
  std::size_t carry_len_ = 0;
  std::uint64_t base_ = 0; // text offset of the first byte not yet handed
  std::uint64_t fed_ = 0;
  bool order_known_ = false, little_endian_ = false, stopped_ = false;
  bool default_little_endian_ = false; // the module's order without a mark
  bool recount_all_ = false; // the flags hide illegal characters uncounted
  bool replacing_ = false;   // the flags replace illegal characters
  bool deciding_ = true;     // no character has yet read differently both ways
  byte_order_evidence evidence_;
  text_outcome outcome_;
};

} // namespace icv::host

#endif // ICV_FEEDER_HPP
