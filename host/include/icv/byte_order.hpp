// icv/byte_order.hpp - telling a text read in the wrong byte order.
//
// A UTF-32 text without a byte-order mark is read in the module's own
// order. When it was written in the other one, almost none of its values
// are characters: the conversion stops at its first character, or a policy
// turns the whole text into replacements. A feeder gathers the evidence of
// one text as it converts it; looks_swapped() weighs it.
#ifndef ICV_BYTE_ORDER_HPP
#define ICV_BYTE_ORDER_HPP

#include <icv/host.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace icv::host {

// What one text showed of its byte order.
struct byte_order_evidence {
  bool little_endian = false;    // the order the text was read in
  bool marked = false;           // it began with a byte-order mark
  bool first_swapped = false;    // its first character that does not read as
                                 // one both ways (U+0000 and U+xx00 do) is
                                 // illegal in that order and a character in
                                 // the other one
  std::uint64_t characters = 0;  // whole characters seen
  std::uint64_t bad = 0;         // illegal ones a policy replaced, escaped,
                                 // discarded or omitted
  std::uint64_t bad_swapped = 0; // of those, characters in the other order
};

// Counts of a run of whole characters.
struct illegal_count {
  std::uint64_t illegal = 0; // illegal in the order read
  std::uint64_t swapped = 0; // of those, characters in the other order
};

// True when the value is a character these modules convert (at most
// U+10FFFF, no surrogate, neither U+FFFE nor U+FFFF).
ICV_HOST_API bool legal_character(std::uint32_t value) noexcept;

// Reads the four bytes at p in the given order.
ICV_HOST_API std::uint32_t read_character(const std::byte *p,
                                          bool little_endian) noexcept;

// Classifies the whole characters of bytes (a trailing part is ignored).
ICV_HOST_API illegal_count count_illegal(std::span<const std::byte> bytes,
                                         bool little_endian) noexcept;

// True when an unmarked text looks written in the other byte order than it
// was read in: its first character that tells the orders apart is illegal
// but a character the other way round, or more than half of its characters were
// replaced, escaped or omitted and most of those are characters the other way
// round.
ICV_HOST_API bool looks_swapped(const byte_order_evidence &e) noexcept;

} // namespace icv::host

#endif // ICV_BYTE_ORDER_HPP
