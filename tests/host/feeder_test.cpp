// The feeder: a text in pieces through the loaded module gives the same
// output and outcome however it is cut, omits and counts under its policy,
// and applies the rules of the end of a text only at finish().
#include <icv/feeder.hpp>

#include <filesystem>

#include "icv_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace host = icv::host;
using icv_test::bytes;
using icv_test::cat;
using icv_test::hex;
using icv_test::utf16;
using icv_test::utf32;
using kind = host::text_outcome::kind;

namespace {

// Collects everything written; fails with EIO once `room` bytes are taken.
class collector : public host::sink {
public:
  // Without an argument the sink has no limit, since SIZE_MAX can't be reached in practice.
  explicit collector(std::size_t room = SIZE_MAX) : room_(room) {}
  bool write(std::span<const std::byte> b) override {
    // A write is taken whole or not at all, so a refused piece leaves `got` as it was. The
    // subtraction can't wrap, because `got` never grows past `room_`. With room for 80 bytes and
    // 64 taken, a write of 20 fails although 16 would still fit.
    if (b.size() > room_ - got.size()) {
      // errno is set before returning, because the outcome's `error` is expected to carry the
      // value the sink left there.
      errno = EIO;
      return false;
    }
    for (std::byte x : b) {
      got.push_back(static_cast<unsigned char>(x));
    }
    return true;
  }
  // Public so that a test can compare it between calls and clear it before a second text.
  bytes got;

private:
  std::size_t room_;
};

// Puts the whole outcome into one string, so that a single comparison covers all its fields and a
// failure shows them side by side.
std::string describe(const host::text_outcome &o) {
  // The widest values (20 digits for each 64-bit number, 11 characters for an int) make 159
  // characters, which with the terminator just fill this buffer. A further field needs a larger
  // one.
  char s[160];
  std::snprintf(s, sizeof s,
                "kind %d at %" PRIu64 " value 0x%08" PRIX32
                " length %zu error %d omitted %" PRIu64 " first %" PRIu64,
                static_cast<int>(o.what), o.offset, o.value, o.length, o.error,
                o.omitted, o.first_omitted);
  return s;
}

// What one run over a text leaves behind. The outcome is kept as its description, so the defaulted
// comparison checks the output bytes and all outcome fields together.
struct run_result {
  bytes out;
  std::string outcome;
  bool operator==(const run_result &) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of run_result. ASSERT_EQ and PrintToString then show hex instead of a raw dump of the object.
void PrintTo(const run_result &r, std::ostream *os) {
  *os << icv_test::to_hex(r.out) << " / " << r.outcome;
}

// A converter of the module, which is loaded once for the suite; a failure
// to load or open ends the test process with the host's message.
host::converter open_converter(std::uint32_t flags) {
  // A static local is initialised on the first call only, so later calls with other flags open
  // their converters on the same module.
  static const auto loaded = [] {
    auto m = host::module::load(icv_test::module_path());
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message.c_str());
      std::abort();
    }
    return *m;
  }();
  auto c = host::converter::open(loaded, flags);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message.c_str());
    std::abort();
  }
  // `c` is the result around the converter, so returning `*c` without the move would ask for a
  // copy.
  return std::move(*c);
}

// Feeds text cut before each offset in cuts (ascending), then finishes.
run_result
feed_in_pieces(host::converter &conv, bool omit, const bytes &text,
               const std::vector<std::size_t> &cuts,
               std::size_t buffer = host::feeder::default_buffer_size) {
  // Callers pass the same converter for many runs, so each new feeder has to start a text cleanly
  // whatever the run before left in the converter, including one that stopped half way.
  host::feeder f(conv, {.omit = omit}, buffer);
  collector out;
  std::size_t from = 0;
  // One round more than there are cuts: the last piece runs to the end of the text. Cuts {2, 2} of
  // 8 bytes give bytes 0 to 2, an empty piece, then 2 to 8, so equal cuts also test empty input.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const auto piece = std::as_bytes(std::span(text.data() + from, to - from));
    // A false return means the text has stopped. The rest isn't offered, but finish() is still
    // called below to learn why.
    if (!f.feed(piece, out)) {
      break;
    }
    from = to;
  }
  // finish() may still write to `out`, so it has to run before `out.got` is copied. Put inside the
  // braces below, it would be evaluated after the copy and the last output would be lost.
  const std::string outcome = describe(f.finish(out));
  return {out.got, outcome};
}

// One row of the table: `flags` go to the converter, `omit` to the feeder's policy. An empty
// `want` is a default outcome, as expected of a text read to its end with nothing omitted.
struct text_case {
  const char *name;
  std::uint32_t flags;
  bool omit;
  bytes in, out;
  host::text_outcome want;
};

// The outcome of a text that ended early. `at` is a byte offset in the input and counts a leading
// mark. `value` is the illegal value in the order being read, and `length` the number of bytes
// left over from a cut character.
host::text_outcome stopped(kind k, std::uint64_t at, std::uint32_t value = 0,
                           std::size_t length = 0) {
  host::text_outcome o;
  o.what = k;
  o.offset = at;
  o.value = value;
  o.length = length;
  return o;
}

// The outcome of a text read to its end with `count` pieces left out, the first of them at byte
// `first`. `what` keeps its default.
host::text_outcome omitted(std::uint64_t count, std::uint64_t first) {
  host::text_outcome o;
  o.omitted = count;
  o.first_omitted = first;
  return o;
}

// U+FEFF in little-endian order. It gives no output, but its four bytes count in the offsets the
// table expects.
const bytes le_mark = hex("FF FE 00 00");
// With this flag, `IL--` and two hex digits of either case come out as that single byte, so the
// output can have an odd length: `xIL--D8y` gives the five bytes 00 78 D8 00 79.
constexpr std::uint32_t IL = ICV_FLAG_ILLEGAL_RESTORE_HEX;
// The same for the marker `NI--`. A marker whose flag isn't set passes through as ordinary text.
constexpr std::uint32_t NI = ICV_FLAG_NONIDENTICAL_RESTORE_HEX;

// Input is big-endian unless a little-endian mark leads. In the row "omitted", D800, 110000, FFFE
// and the two bytes at the end are left out, which makes a count of four, the first at byte 4. In
// "illegal little-endian value", the mark and the A take eight bytes, so the bad value is at 8.
std::vector<text_case> text_cases() {
  // For escapes, rows pair a complete one with near misses: a marker with one digit or none has to
  // come out unchanged as text, and an omitted value after `IL--` must not let later characters
  // complete it. The hex-escape row goes the other way: one illegal value gives four escapes, one
  // for each input byte.
  return {
      {"BMP",
       0,
       false,
       hex("00000041 00004E2D 0000FFFD"),
       hex("0041 4E2D FFFD"),
       {}},
      {"surrogate pairs",
       0,
       false,
       hex("0001F600 00000041 0010FFFF"),
       hex("D83D DE00 0041 DBFF DFFF"),
       {}},
      {"empty", 0, false, {}, {}, {}},
      {"big-endian mark", 0, false, hex("0000FEFF 00000041"), utf16("A"), {}},
      {"little-endian mark",
       0,
       false,
       cat({le_mark, utf32("Ab", true), hex("00F60100")}),
       hex("0041 0062 D83D DE00"),
       {}},
      {"the mark alone", 0, false, le_mark, {}, {}},
      {"illegal stops", 0, false, hex("00000041 0000D800 00000042"), utf16("A"),
       stopped(kind::illegal, 4, 0xD800)},
      {"illegal little-endian value", 0, false,
       cat({le_mark, utf32("A", true), hex("00001100")}), utf16("A"),
       stopped(kind::illegal, 8, 0x00110000)},
      {"cut short", 0, false, hex("00000041 000000"), utf16("A"),
       stopped(kind::cut_short, 4, 0, 3)},
      {"cut short alone",
       0,
       false,
       hex("0000"),
       {},
       stopped(kind::cut_short, 0, 0, 2)},
      {"replaced",
       ICV_FLAG_REPLACE_INVALID,
       false,
       hex("0000D800 00000041 00"),
       hex("FFFD 0041 FFFD"),
       {}},
      {"hex escapes",
       ICV_FLAG_ILLEGAL_REPLACE_HEX,
       false,
       hex("0000DFFF"),
       utf16("IL--00IL--00IL--DFIL--FF"),
       {}},
      {"omitted", 0, true,
       hex("00000041 0000D800 00000042 00110000 0000FFFE 00000043 0000"),
       utf16("ABC"), omitted(4, 4)},
      {"omitted cut-short end", 0, true, hex("00000041 000000"), utf16("A"),
       omitted(1, 4)},
      {"omitted after a little-endian mark", 0, true,
       cat({le_mark, hex("00D80000"), utf32("x", true)}), utf16("x"),
       omitted(1, 4)},
      {"escape restored",
       IL,
       false,
       utf32("xIL--D8y"),
       hex("0078 D8 0079"),
       {}},
      {"escape digits in lower case",
       IL,
       false,
       utf32("IL--d8"),
       hex("D8"),
       {}},
      {"escape of the other marker",
       NI,
       false,
       utf32("IL--4ANI--4a"),
       cat({utf16("IL--4A"), hex("4A")}),
       {}},
      {"escape without its flag",
       IL,
       false,
       utf32("NI--4A"),
       utf16("NI--4A"),
       {}},
      // Both markers in force: an N and an I at the end of a piece may each
      // begin an escape, and the earlier one decides.
      {"NI before I", IL | NI, false, utf32("INI--4A"), hex("0049 4A"), {}},
      {"IL then NI",
       IL | NI,
       false,
       utf32("IL--NI--4AIL--"),
       cat({utf16("IL--"), hex("4A"), utf16("IL--")}),
       {}},
      {"escape cut by the end", IL, false, utf32("IL--D"), utf16("IL--D"), {}},
      {"little-endian escape",
       IL,
       false,
       cat({le_mark, utf32("IL--7F", true)}),
       hex("7F"),
       {}},
      {"escape and omission", IL, true,
       cat({utf32("IL--"), hex("0000DC00"), utf32("IL--41")}),
       cat({utf16("IL--"), hex("41")}), omitted(1, 16)},
  };
}

// Every cut into two and three pieces, and one byte a piece.
std::vector<std::vector<std::size_t>> every_cut(std::size_t n) {
  std::vector<std::vector<std::size_t>> all;
  for (std::size_t a = 0; a <= n; ++a) {
    // Starting `b` at `a`, and letting both reach 0 and `n`, adds cuts with empty pieces at the
    // front, in the middle and at the end. For 12 bytes that is 13 * 14 / 2 = 91 pairs, so the
    // number of runs grows with the square of the length and the texts have to stay short.
    for (std::size_t b = a; b <= n; ++b) {
      all.push_back({a, b});
    }
  }
  std::vector<std::size_t> bytewise;
  // Cuts 1 to n - 1 leave pieces of one byte. For an empty or one-byte text the list is empty,
  // which means one piece.
  for (std::size_t i = 1; i < n; ++i) {
    bytewise.push_back(i);
  }
  all.push_back(bytewise);
  return all;
}

} // namespace

TEST(Feeder, EveryCutGivesTheOutputAndOutcomeOfOnePiece) {
  for (const auto &c : text_cases()) {
    SCOPED_TRACE(c.name);
    // One converter serves all runs of a row, so state that leaks from one text into the next
    // shows up as a difference too.
    host::converter conv = open_converter(c.flags);
    const run_result want{c.out, describe(c.want)};
    // The uncut run is checked against the table first. If that fails, the expectation or the
    // conversion is at fault and not the cutting, and the assertion ends the test before thousands
    // of runs repeat the same message.
    const run_result whole = feed_in_pieces(conv, c.omit, c.in, {});
    ASSERT_EQ(icv_test::to_hex(whole.out), icv_test::to_hex(want.out));
    ASSERT_EQ(whole.outcome, want.outcome);
    for (const auto &cuts : every_cut(c.in.size())) {
      const run_result r = feed_in_pieces(conv, c.omit, c.in, cuts);
      // Compared by hand so that the failure can name the cut offsets.
      if (r != want) {
        std::string at;
        for (std::size_t k : cuts) {
          at += std::to_string(k) + " ";
        }
        ADD_FAILURE() << "cut at " << at << "\n  got  "
                      << testing::PrintToString(r) << "\n  want "
                      << testing::PrintToString(want);
        // One failing cut is enough for this row; the loop goes on with the next row.
        break;
      }
    }
  }
}

// A long text of every kind of piece, cut at random, with an output buffer
// that fills many times over.
TEST(Feeder, RandomCutsOfALongTextWithASmallBuffer) {
  // Parts that become misleading next to each other: `N` before `IL--D8` reads `NIL--D8`, where
  // `NI` looks like the start of one marker and `IL` starts the other. Each part is a whole number
  // of four-byte characters, so nothing but the end of the text is cut short.
  const bytes parts[] = {
      utf32("plain "), hex("0001F600"), utf32("IL--D8"),
      utf32("NI--4A"), utf32("INI--"),  hex("0000D800"),
      utf32("IL--zz"), hex("00004E2D"), utf32("N"),
  };
  // The standard fixes the sequence of this generator for a given seed, and `%` is used in place
  // of a distribution, whose results may differ between libraries. A failing trial can therefore
  // be repeated.
  std::mt19937 rng(20240601);
  bytes text;
  for (int i = 0; i < 400; ++i) {
    const bytes &p = parts[rng() % std::size(parts)];
    text.insert(text.end(), p.begin(), p.end());
  }
  text.insert(text.end(), {0, 0}); // a cut-short end
  for (const bool omit : {false, true}) {
    SCOPED_TRACE(omit ? "omit" : "stop");
    // Without omission the illegal parts have to be replaced, or the text would stop at the first
    // D800 and most cuts would never be reached. With omission the feeder is to leave them out
    // itself, so the flag stays off.
    host::converter conv =
        open_converter(IL | NI | (omit ? 0u : ICV_FLAG_REPLACE_INVALID));
    // The reference uses the default buffer and the trials 64 bytes, so the comparison also shows
    // that the result doesn't depend on the buffer size.
    const run_result whole = feed_in_pieces(conv, omit, text, {});
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::size_t> cuts;
      // A step may be 0, which repeats an offset and gives an empty piece; the list stays
      // ascending, as feed_in_pieces needs.
      for (std::size_t at = rng() % 70; at < text.size(); at += rng() % 70) {
        cuts.push_back(at);
      }
      const run_result r = feed_in_pieces(conv, omit, text, cuts, 64);
      ASSERT_EQ(r, whole) << "trial " << trial;
    }
  }
}

TEST(Feeder, TheEndOfTheTextIsDecidedOnlyAtFinish) {
  host::converter conv = open_converter(IL);
  host::feeder f(conv);
  collector out;
  // A cut character and a possible escape wait for what follows.
  const bytes first = cat({utf32("aIL-"), hex("0000")});
  ASSERT_TRUE(f.feed(std::as_bytes(std::span(first)), out));
  // Two bytes of a character are pending, yet the outcome is still `done`: more input could
  // complete them, so they aren't an error yet.
  EXPECT_EQ(f.outcome().what, kind::done);
  f.flush(out);
  // A flush writes out what is settled, here the `a`. `IL-` stays back even then, since `-` and
  // two digits could still make it an escape.
  EXPECT_EQ(out.got, utf16("a"));
  // Counts the bytes taken, 18 here, including those still held back.
  EXPECT_EQ(f.fed(), first.size());
  // Now the end is known. The four characters fill bytes 0 to 15, so the cut character is at 16
  // with two bytes of it present, and the held `IL-` is written as plain text.
  EXPECT_EQ(describe(f.finish(out)),
            describe(stopped(kind::cut_short, 16, 0, 2)));
  EXPECT_EQ(out.got, utf16("aIL-"));

  // Nothing is taken after the end; a restart begins a text of its own,
  // with its byte order examined again and offsets from 0.
  EXPECT_FALSE(f.feed(std::as_bytes(std::span(first)), out));
  // The sink isn't part of the feeder's state, so the collected output is cleared separately.
  f.restart();
  out.got.clear();
  const bytes le = cat({le_mark, hex("00D80000")});
  // An illegal value needs nothing after it to be judged, so feed() reports the stop at once. Read
  // little-endian, the bytes after the mark are D800 at offset 4, counted from the restart.
  EXPECT_FALSE(f.feed(std::as_bytes(std::span(le)), out));
  EXPECT_EQ(describe(f.finish(out)),
            describe(stopped(kind::illegal, 4, 0xD800)));
  EXPECT_TRUE(out.got.empty());
}

TEST(Feeder, ASinkThatFailsStopsTheTextWithItsErrno) {
  host::converter conv = open_converter(0);
  // 42 characters give 84 bytes of UTF-16: one full buffer of 64 and a rest of 20.
  const std::string chars = "0123456789abcdef0123456789abcdef0123456789";
  const bytes text = utf32(chars), all = utf16(chars);
  // The 64-byte buffer goes out once while feeding, the rest at finish.
  for (const bool at_finish : {false, true}) {
    SCOPED_TRACE(at_finish ? "at finish" : "while feeding");
    host::feeder f(conv, {}, 64);
    // With room for 80 the full buffer is taken and the 20 bytes at the end are refused, as 16 are
    // left. With room for 10 the first write already fails and nothing is collected.
    collector out(at_finish ? 80 : 10);
    EXPECT_EQ(f.feed(std::as_bytes(std::span(text)), out), at_finish);
    // Also asked after a failure while feeding: finish() has to keep reporting the write error and
    // not turn it into a normal end.
    const auto &o = f.finish(out);
    EXPECT_EQ(o.what, kind::write_error);
    EXPECT_EQ(o.error, EIO);
    EXPECT_EQ(out.got,
              at_finish ? bytes(all.begin(), all.begin() + 64) : bytes{});
  }
}

namespace {

// A text and the evidence expected of it. The number of characters has no field here, because the
// test takes it from the run itself.
struct order_case {
  const char *name;
  std::uint32_t flags;
  bool omit;
  bytes in;
  bool little_endian, marked, first_swapped;
  std::uint64_t bad, bad_swapped;
  bool looks_swapped;
};

// Includes the verdict of looks_swapped() besides the fields, so a printed mismatch shows both the
// counts and what is concluded from them.
std::string describe(const host::byte_order_evidence &e) {
  char s[160];
  std::snprintf(s, sizeof s,
                "little %d marked %d first %d chars %" PRIu64 " bad %" PRIu64
                " swapped %" PRIu64 " looks %d",
                e.little_endian, e.marked, e.first_swapped, e.characters, e.bad,
                e.bad_swapped, host::looks_swapped(e));
  return s;
}

// The evidence of text fed in pieces cut at cuts.
host::byte_order_evidence evidence_in_pieces(
    host::converter &conv, bool omit, const bytes &text,
    const std::vector<std::size_t> &cuts,
    std::size_t buffer_size = host::feeder::default_buffer_size) {
  // Cuts the text the same way as feed_in_pieces, with the same meaning of `cuts`, but keeps the
  // evidence and drops the output.
  host::feeder f(conv, {.omit = omit}, buffer_size);
  collector out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    if (!f.feed(std::as_bytes(std::span(text.data() + from, to - from)), out)) {
      break;
    }
    from = to;
  }
  // Called even after a stop, so that the evidence is read from a text that has ended.
  f.finish(out);
  return f.evidence();
}

// The module file reading little-endian without a mark, where it is built.
std::string little_endian_module() {
  // Looked for beside the module under test. The empty string tells the caller that this build
  // doesn't have it.
  const auto p = std::filesystem::path(icv_test::module_path()).parent_path() /
                 "UTF-32-LITTLE-ENDIAN+UTF-16BE.so";
  return std::filesystem::exists(p) ? p.string() : "";
}

} // namespace

TEST(Feeder, ByteOrderEvidenceOfATextWhateverItsCuts) {
  constexpr std::uint32_t R = ICV_FLAG_REPLACE_INVALID;
  constexpr std::uint32_t H = ICV_FLAG_ILLEGAL_REPLACE_HEX;
  constexpr std::uint32_t D = ICV_FLAG_ILLEGAL_DISCARD;
  // Without a mark this is read big-endian: the A is fine and the other three are illegal, but
  // each is a character the other way round. Hence 3 bad and 3 swapped in the rows that use it.
  const bytes a_then_le = cat({utf32("A"), utf32("bcd", true)});
  // U+1000 U+1019: the first reads as U+100000 the other way round.
  const bytes burmese = utf32(std::vector<std::uint32_t>{0x1000, 0x1019}, true);
  // Bad characters are counted when a policy lets the text go on; the one that stops a text isn't,
  // so rows without a policy expect 0. Three bad of four look swapped, two of four don't. In the
  // replaced Burmese row, U+1000 reads as U+100000 and passes, while U+1019 reads as 19100000 and
  // is the one bad character.
  const order_case cases[] = {
      {"little-endian text", 0, false, utf32("Hi w\xC3\xB6rld", true), false,
       false, true, 0, 0, true},
      {"big-endian text", 0, false, utf32("Hi"), false, false, false, 0, 0,
       false},
      {"little-endian mark", 0, false, cat({le_mark, utf32("Hi", true)}), true,
       true, false, 0, 0, false},
      {"a mark outranks the values", R, false,
       cat({hex("0000FEFF"), utf32("Hi", true)}), false, true, false, 2, 2,
       false},
      {"first illegal both ways", 0, false, hex("0000D800"), false, false,
       false, 0, 0, false},
      {"first a character both ways", 0, false, burmese, false, false, true, 0,
       0, true},
      {"first a character both ways, replaced", R, false, burmese, false, false,
       true, 1, 1, true},
      {"U+0000 first, then little-endian", 0, false,
       cat({hex("00000000"), utf32("Hi", true)}), false, false, true, 0, 0,
       true},
      {"U+0000 and U+0100 first, then big-endian", R, false,
       cat({hex("00000000 00000100"), utf32("Hi"), hex("00110000")}), false,
       false, false, 1, 1, false},
      {"first swapped, rest fine", R, false,
       cat({utf32("x", true), utf32("yz")}), false, false, true, 1, 1, true},
      {"replaced, most swapped", R, false, a_then_le, false, false, false, 3, 3,
       true},
      {"replaced, only half", R, false, cat({utf32("AB"), utf32("cd", true)}),
       false, false, false, 2, 2, false},
      {"replaced, illegal both ways", R, false,
       cat({utf32("A"), hex("FFFFFFFF FFFFFFFF 0000DFFF")}), false, false,
       false, 3, 0, false},
      {"hex escapes", H, false, a_then_le, false, false, false, 3, 3, true},
      {"discarded", D, false, a_then_le, false, false, false, 3, 3, true},
      {"omitted", 0, true, a_then_le, false, false, false, 3, 3, true},
      {"marked little-endian, escaped", H, false,
       cat({le_mark, utf32("A", true), utf32("bc")}), true, true, false, 2, 2,
       false},
      {"beyond a block of 64", R, false,
       cat({utf32(std::string(70, 'a')), hex("0000D800"), utf32("bcd", true)}),
       false, false, false, 4, 3, false},
      {"mostly swapped, long", R, false,
       cat({utf32("ab"), utf32(std::string(100, 'c'), true)}), false, false,
       false, 100, 100, true},
      {"omitted, most illegal both ways", 0, true,
       cat({utf32("A"), utf32("b", true), hex("00110000 FFFFFFFF")}), false,
       false, false, 3, 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host::converter conv = open_converter(c.flags);
    host::byte_order_evidence want;
    want.little_endian = c.little_endian;
    want.marked = c.marked;
    want.first_swapped = c.first_swapped;
    want.bad = c.bad;
    want.bad_swapped = c.bad_swapped;
    // Long texts are cut at a few places, across the counting blocks.
    const std::size_t n = c.in.size();
    // Trying all pairs on 74 characters (296 bytes) would take over 44000 runs. Of the cuts used
    // instead, 3 falls inside the first character, and 257 and 259 inside the 65th, which starts
    // at byte 256.
    const auto cuts_of = n <= 64
                             ? every_cut(n)
                             : std::vector<std::vector<std::size_t>>{
                                   {}, {1}, {n / 2}, {n - 1}, {3, 257, 259}};
    for (const auto &cuts : cuts_of) {
      auto got = evidence_in_pieces(conv, c.omit, c.in, cuts);
      // Copied from the result, so the count isn't checked here; the two tests below pin it for
      // their own texts.
      want.characters = got.characters; // all that was fed
      ASSERT_EQ(describe(got), describe(want));
      // Checked apart from the string above, where both sides compute the verdict from equal
      // fields and would agree on a wrong one.
      ASSERT_EQ(host::looks_swapped(got), c.looks_swapped);
    }
  }
}

TEST(Feeder, ALittleEndianModuleIsReadLittleEndian) {
  const std::string path = little_endian_module();
  if (path.empty()) {
    GTEST_SKIP() << "UTF-32-LITTLE-ENDIAN+UTF-16BE.so is not in this build";
  }
  auto m = host::module::load(path);
  ASSERT_TRUE(m) << m.error().message;
  // An escape cut anywhere is restored only if the feeder reads the text
  // in the module's order; a big-endian text looks swapped.
  auto conv = host::converter::open(*m, IL);
  ASSERT_TRUE(conv);
  const bytes escape = utf32("xIL--7F", true);
  for (const auto &cuts : every_cut(escape.size())) {
    ASSERT_EQ(feed_in_pieces(*conv, false, escape, cuts).out, hex("0078 7F"));
  }
  const auto le = evidence_in_pieces(*conv, false, utf32("Hi", true), {});
  EXPECT_EQ(describe(le), "little 1 marked 0 first 0 chars 2 bad 0 swapped 0 "
                          "looks 0");
  // H is stored as 00 00 00 48 and reads as 48000000 here, which is illegal, while the other order
  // gives a character. The feeder reports the likely mistake but keeps the module's order.
  const auto be = evidence_in_pieces(*conv, false, utf32("Hi"), {3});
  EXPECT_TRUE(be.little_endian);
  EXPECT_TRUE(host::looks_swapped(be));
}

TEST(Feeder, EveryReplacedCharacterCountsWhateverTheCutsAndTheRoom) {
  // A call that ends for want of output room reports no replacements; the
  // characters it replaced count all the same. The first value is illegal
  // both ways, so that only the count can tell.
  const bytes text =
      cat({hex("FFFFFFFF"), utf32(std::string(39999, 'x'), true)});
  host::converter conv = open_converter(ICV_FLAG_REPLACE_INVALID);
  std::vector<std::size_t> every_4k;
  // Multiples of 4096 are also multiples of 4, so no character is cut here; what varies is how
  // input pieces and output room meet. 160000 bytes give 39 cuts, that is 40 pieces.
  for (std::size_t at = 4096; at < text.size(); at += 4096) {
    every_4k.push_back(at);
  }
  // Each replaced character gives two bytes, 80000 in all, so the 64-byte buffer runs out of room
  // more than a thousand times.
  for (const std::size_t buffer : {std::size_t{64}, std::size_t{4096},
                                   host::feeder::default_buffer_size}) {
    for (const auto &cuts : {std::vector<std::size_t>{}, every_4k}) {
      SCOPED_TRACE(std::to_string(buffer) + " bytes of room, " +
                   std::to_string(cuts.size() + 1) + " pieces");
      // All 40000 characters are bad. The swapped count is one lower, because FFFFFFFF is the same
      // in both orders and illegal in each.
      const auto e = evidence_in_pieces(conv, false, text, cuts, buffer);
      EXPECT_EQ(describe(e), "little 0 marked 0 first 0 chars 40000 bad 40000 "
                             "swapped 39999 looks 1");
    }
  }
}
