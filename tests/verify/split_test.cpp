// Split invariance: a text converted in pieces by a careful host gives the
// bytes of one whole-buffer call; output into a short room is a prefix of
// the full conversion; an illegal value anywhere in a long buffer stops the
// conversion exactly there.

#include "modules.h"
#include "textgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace icv_verify;
using icv_test::call_result;

class split : public module_test {};

// One call over the whole text on a fresh handle, with room for anything.
call_result convert_whole(const module_api &m, uint32_t flags,
                          const bytes &text) {
  icv_state *h = m.open_attr(static_cast<int32_t>(flags), nullptr);
  bytes in = text;
  in.push_back(0); // keeps data() non-null for an empty text
  bytes out(text.size() * 12 + 64);
  char *inp = reinterpret_cast<char *>(in.data());
  size_t inleft = text.size();
  char *outp = reinterpret_cast<char *>(out.data());
  size_t outleft = out.size();
  errno = 0;
  call_result w;
  w.result = m.iconv(h, &inp, &inleft, &outp, &outleft);
  w.err = w.result == FAIL ? errno : 0;
  w.consumed = text.size() - inleft;
  w.written = out.size() - outleft;
  out.resize(w.written);
  w.out = std::move(out);
  m.close(h);
  return w;
}

uint32_t char_at(const bytes &text, size_t at, bool le) {
  return icv_model::read_value(text.data() + at, 4, le);
}

// Whether the characters at `at` (k of them, fewer than six) could still
// become an escape the module restores once more characters arrive.
bool could_become_escape(const bytes &text, size_t at, size_t k, bool le,
                         uint32_t flags) {
  const uint32_t first = char_at(text, at, le);
  const char *marker = nullptr;
  if (first == 'I' && (flags & ICV_FLAG_ILLEGAL_RESTORE_HEX)) {
    marker = "IL--";
  } else if (first == 'N' && (flags & ICV_FLAG_NONIDENTICAL_RESTORE_HEX)) {
    marker = "NI--";
  } else {
    return false;
  }
  for (size_t i = 1; i < k && i < 4; ++i) {
    if (char_at(text, at + 4 * i, le) !=
        static_cast<unsigned char>(marker[i])) {
      return false;
    }
  }
  return true;
}

// Whether the six characters at `at` are an escape the module restores.
bool restorable(const bytes &text, size_t at, bool le, uint32_t flags) {
  if (!could_become_escape(text, at, 4, le, flags)) {
    return false;
  }
  for (size_t i = 4; i < 6; ++i) {
    const uint32_t d = char_at(text, at + 4 * i, le);
    if (!icv_model::is_legal(d) || d > 0xFFFF ||
        !icv_model::is_hex_digit(d % 256)) {
      return false;
    }
  }
  return true;
}

// The carry rule of a host that feeds a restoring conversion in pieces: a
// piece never ends inside an escape, nor in a tail that could still begin
// one. Scans from `pos` (a character boundary the module reaches) and
// returns how much of `piece` may be handed over.
size_t cut_before_escape(const bytes &text, size_t pos, size_t piece, bool le,
                         uint32_t flags) {
  if ((flags & (ICV_FLAG_ILLEGAL_RESTORE_HEX |
                ICV_FLAG_NONIDENTICAL_RESTORE_HEX)) == 0) {
    return piece;
  }
  const size_t end = pos + piece;
  size_t at = pos;
  while (at + 4 <= end) {
    const size_t k = (end - at) / 4;
    if (k >= 6) {
      at += restorable(text, at, le, flags) ? size_t{24} : size_t{4};
    } else if (could_become_escape(text, at, k, le, flags)) {
      return at - pos;
    } else {
      at += 4;
    }
  }
  return piece;
}

struct host_result {
  size_t replaced = 0;
  bool count_lost = false; // a failed call does not report its count
  int err = 0;
  size_t consumed = 0;
  bool wrote_past = false; // past the output or the room
  bytes out;
  std::string trace;
};

constexpr unsigned char UNWRITTEN = 0xA5;

// Converts `text` in random pieces and rooms as a careful host does: whole
// characters except at the end (bytes left on EINVAL are carried), escapes
// never cut, E2BIG drained and, when nothing fitted, answered with more room.
// With one_char, each piece is one character (or an escape) and each room
// is up to 6 bytes, where the calls of a character at a time take their own
// way.
host_result convert_in_pieces(const module_api &m, uint32_t flags,
                              const bytes &text, rng &r,
                              bool one_char = false) {
  host_result h;
  icv_state *cd = m.open_attr(static_cast<int32_t>(flags), nullptr);
  // The byte order of the text: the module's default unless a mark that
  // switches it starts the text.
  const uint32_t first = text.size() >= 4 ? char_at(text, 0, false) : 0;
  const bool le = m.little_endian ? first != 0x0000FEFFu : first == 0xFFFE0000u;
  size_t pos = 0;
  const auto next_room = [&] {
    return one_char ? r.below(7) : random_room(r) % 200;
  };
  size_t room = next_room();
  char line[120];
  for (int guard = 0; guard < 1000000; ++guard) {
    const size_t avail = text.size() - pos;
    size_t piece = std::min<size_t>(avail, one_char        ? 4
                                           : r.percent(10) ? avail
                                                           : r.below(300));
    if (piece < avail) {
      piece -= piece % 4;
      piece = cut_before_escape(text, pos, piece, le, flags);
      while (piece == 0 && avail >= 4) {
        // Grow the piece to the first place the rules allow a cut.
        size_t grow = 4;
        for (; grow < avail; grow += 4) {
          if (cut_before_escape(text, pos, grow, le, flags) == grow) {
            break;
          }
        }
        piece = std::min(grow, avail);
      }
      if (avail < 4) {
        piece = avail;
      }
    }
    bytes in(text.begin() + static_cast<long>(pos),
             text.begin() + static_cast<long>(pos + piece));
    in.push_back(0);
    bytes out(room + 1, UNWRITTEN);
    char *inp = reinterpret_cast<char *>(in.data());
    size_t inleft = piece;
    char *outp = reinterpret_cast<char *>(out.data());
    size_t outleft = room;
    errno = 0;
    const size_t res = m.iconv(cd, &inp, &inleft, &outp, &outleft);
    const int err = res == FAIL ? errno : 0;
    const size_t consumed = piece - inleft;
    const size_t written = room - outleft;
    h.wrote_past |=
        written > room ||
        std::any_of(out.begin() + static_cast<long>(std::min(written, room)),
                    out.end(), [](unsigned char b) { return b != UNWRITTEN; });
    std::snprintf(line, sizeof line, "[%zu+%zu room %zu -> %zu,%zu %d] ", pos,
                  piece, room, consumed, written, err);
    h.trace += line;
    h.out.insert(h.out.end(), out.begin(),
                 out.begin() + static_cast<long>(written));
    pos += consumed;
    if (res != FAIL) {
      h.replaced += res;
      if (pos == text.size()) {
        break;
      }
    } else if (err == E2BIG) {
      h.count_lost = true;
      if (consumed == 0 && written == 0) {
        room = room * 2 + 4; // nothing fitted: more room, never a spin
      }
    } else if (err == EINVAL && pos + inleft < text.size()) {
      // A character split by the piece end: carried into the next piece.
    } else {
      h.err = err;
      break;
    }
    // A room grown after a call that fitted nothing stays for the next.
    const bool progressed = consumed != 0 || written != 0;
    if (one_char ? progressed : r.percent(30)) {
      room = next_room();
    }
  }
  h.consumed = pos;
  m.close(cd);
  return h;
}

// Converts a random text of up to `chars` characters in pieces (one_char as
// convert_in_pieces takes it) and whole, and compares.
::testing::AssertionResult pieces_match_whole(const module_api &m, rng &r,
                                              unsigned long long case_seed,
                                              uint32_t chars, bool one_char) {
  const bytes text = in_order_of(
      m, r.percent(20) ? short_text(r) : random_text(r, r.range(1, chars)));
  uint32_t flags = random_flags(r);
  if (r.percent(30)) {
    flags |= r.percent(50) ? ICV_FLAG_ILLEGAL_RESTORE_HEX
                           : ICV_FLAG_NONIDENTICAL_RESTORE_HEX;
  }
  const call_result w = convert_whole(m, flags, text);
  const host_result h = convert_in_pieces(m, flags, text, r, one_char);
  if (!h.wrote_past && h.out == w.out && h.err == w.err &&
      h.consumed == w.consumed &&
      (w.err != 0 || h.count_lost || h.replaced == w.result)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "seed " << case_seed << " flags 0x" << std::hex << flags << std::dec
         << "\ntext " << hex_string(text) << "\nwhole: errno " << w.err
         << " consumed " << w.consumed << " out " << hex_string(w.out)
         << "\npieces: errno " << h.err << " consumed " << h.consumed
         << (h.wrote_past ? " (wrote past the output)" : "") << " out "
         << hex_string(h.out) << "\nschedule " << h.trace;
}

TEST_P(split, pieces_give_the_bytes_of_one_call) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(40000, 0x5EED0101);
  for (auto [case_seed, r] : all) {
    ASSERT_TRUE(pieces_match_whole(m, r, case_seed, 800, false));
  }
  std::printf("%ld texts converted in pieces and whole\n", all.count());
}

TEST_P(split, characters_one_at_a_time_give_the_bytes_of_one_call) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(6000, 0x5EED0104);
  for (auto [case_seed, r] : all) {
    ASSERT_TRUE(pieces_match_whole(m, r, case_seed, 200, true));
  }
}

TEST_P(split, short_room_gives_a_prefix) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(10000, 0x5EED0102);
  for (auto [case_seed, r] : all) {
    const bytes text = in_order_of(m, random_text(r, r.range(1, 400)));
    const uint32_t flags = random_flags(r);
    const call_result w = convert_whole(m, flags, text);
    for (int k = 0; k < 12; ++k) {
      const size_t room =
          k < 4 ? w.out.size() -
                      std::min<size_t>(w.out.size(), static_cast<size_t>(k))
                : r.below(static_cast<uint32_t>(w.out.size() + 3));
      icv_state *h = m.open_attr(static_cast<int32_t>(flags), nullptr);
      bytes in = text;
      in.push_back(0);
      bytes out(room + 1);
      char *inp = reinterpret_cast<char *>(in.data());
      size_t inleft = text.size();
      char *outp = reinterpret_cast<char *>(out.data());
      size_t outleft = room;
      errno = 0;
      const size_t res = m.iconv(h, &inp, &inleft, &outp, &outleft);
      const int err = res == FAIL ? errno : 0;
      m.close(h);
      const size_t written = room - outleft;
      const bool prefix =
          written <= w.out.size() &&
          std::equal(out.begin(), out.begin() + static_cast<long>(written),
                     w.out.begin());
      const bool fits = room >= w.out.size();
      const bool outcome_ok =
          fits ? (res == w.result && err == w.err && written == w.out.size())
               : (res == FAIL && err == E2BIG);
      ASSERT_TRUE(prefix && outcome_ok)
          << "seed " << case_seed << " flags 0x" << std::hex << flags
          << std::dec << " room " << room << ": errno " << err << " wrote "
          << hex_string(out.data(), written) << "\nfull " << hex_string(w.out)
          << "\ntext " << hex_string(text);
    }
  }
}

TEST_P(split, illegal_value_stops_exactly_where_it_stands) {
  const module_api &m = *GetParam();
  constexpr size_t chars = 1100; // longer than any block of a fast path
  const uint32_t illegal[] = {0xD800,   0xDFFF,     0xFFFE,    0xFFFF,
                              0x110000, 0xFFFFFFFF, 0xFFFE0000};
  const uint32_t policies[] = {0, ICV_FLAG_ILLEGAL_DISCARD,
                               ICV_FLAG_ILLEGAL_REPLACE_HEX,
                               ICV_FLAG_REPLACE_INVALID};
  const size_t stride = static_cast<size_t>(std::max(1L, 64 / cases(64)));
  for (int background = 0; background < 3; ++background) {
    for (const bool le : {false, true}) {
      std::vector<uint32_t> values(chars);
      for (size_t k = 0; k < chars; ++k) {
        const uint32_t i = static_cast<uint32_t>(k);
        values[k] = background == 0   ? 0x20 + i % 95
                    : background == 1 ? 0x4E00 + i % 5000
                                      : (i % 7 == 3 ? 0x1F600 : 0x41 + i % 26);
      }
      for (size_t p = 0; p < chars; p += stride) {
        for (const uint32_t bad : illegal) {
          bytes text;
          put_utf32(text, 0x0000FEFF, le);
          for (size_t k = 0; k < chars; ++k) {
            put_utf32(text, k == p ? bad : values[k], le);
          }
          for (const uint32_t flags : policies) {
            const call_result w = convert_whole(m, flags, text);
            icv_model::state s;
            s.flags = flags;
            s.default_little_endian = m.little_endian;
            const icv_model::outcome want = icv_model::convert(
                s, text.data(), text.size(), text.size() * 12 + 64);
            ASSERT_TRUE(w.result == want.result && w.err == want.err &&
                        w.consumed == want.consumed && w.out == want.out)
                << "value 0x" << std::hex << bad << std::dec << " at char " << p
                << " le " << le << " background " << background << " flags 0x"
                << std::hex << flags << std::dec << ": errno " << w.err
                << " consumed " << w.consumed << ", model errno " << want.err
                << " consumed " << want.consumed;
            if (flags == 0) {
              ASSERT_EQ(w.err, EILSEQ);
              ASSERT_EQ(w.consumed, 4 * p + 4);
            }
          }
        }
      }
    }
  }
}

ICV_FOR_EVERY_MODULE_FILE(split);

} // namespace
