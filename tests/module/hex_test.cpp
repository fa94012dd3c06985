// Hex escapes through the loaded module: writing escapes for illegal input,
// restoring escapes found in the input, and the two exported helpers. Texts
// are in the module's default byte order (text, text_hex), an escape records
// the raw input bytes in input order.

#include "icv_test_util.h"

#include <gtest/gtest.h>

using namespace icv_test;

namespace {

constexpr uint32_t ESCAPE = ICV_FLAG_ILLEGAL_REPLACE_HEX;
constexpr uint32_t RESTORE_IL = ICV_FLAG_ILLEGAL_RESTORE_HEX;
constexpr uint32_t RESTORE_NI = ICV_FLAG_NONIDENTICAL_RESTORE_HEX;

// One conversion on a fresh handle. `room` and `consumed` are in bytes, `out` holds the bytes
// expected even when the call fails, and `result` stays 0 for escaped, restored and discarded
// characters alike.
struct hex_case {
  const char *name;
  uint32_t flags;
  bytes in;
  size_t room;
  bytes out;
  size_t result;
  int err;
  size_t consumed;
};

// The escapes written for the illegal character `raw`, one per byte.
bytes escapes(const bytes &raw) {
  // Six ASCII characters per raw byte, two output bytes each, so a four-byte character becomes 4 *
  // 6 * 2 = 48 bytes. That is why the table has rows with room for 47 and 48: an escape is written
  // whole or not at all.
  std::string ascii;
  for (unsigned char b : raw) {
    ascii += "IL--" + to_hex({b});
  }
  return utf16(ascii);
}

} // namespace

TEST(HexEscape, Cases) {
  const bytes d800 = text_hex("0000D800");
  // The mark that switches to the other byte order, and text in that order.
  const bytes other_mark = text_hex("FFFE0000");
  // Mirrors every four-byte unit of default-order text, giving the same characters as they look
  // after the switching mark.
  auto other = [](const char *ascii) { return reverse_units(text(ascii)); };
  // A value far above U+10FFFF, the noncharacter FFFE and the first value past U+10FFFF. Their
  // escapes take 3 * 48 = 144 bytes, which fits the room of 200.
  const bytes kinds = text_hex("FFFFFFFF 0000FFFE 00110000");
  const hex_case cases[] = {
      {"escape", ESCAPE, d800, 64, escapes(d800), 0, 0, 4},
      {"escape in input byte order", ESCAPE,
       cat({other_mark, reverse_units(d800)}), 64, escapes(reverse_units(d800)),
       0, 0, 8},
      {"escape all kinds", ESCAPE, kinds, 200, escapes(kinds), 0, 0, 12},
      {"escape needs 48", ESCAPE, d800, 47, {}, FAIL, E2BIG, 0},
      {"escape fits in 48", ESCAPE, d800, 48, escapes(d800), 0, 0, 4},
      {"discard beats escape", ESCAPE | ICV_FLAG_ILLEGAL_DISCARD,
       cat({d800, text("A")}), 64, utf16("A"), 0, 0, 8},
      {"escape beats replace", ESCAPE | ICV_FLAG_REPLACE_INVALID, d800, 64,
       escapes(d800), 0, 0, 4},
      {"short tail is not escaped",
       ESCAPE,
       text_hex("0000D8"),
       64,
       {},
       FAIL,
       EINVAL,
       0},

      {"restore upper", RESTORE_IL, text("IL--D8"), 64, hex("D8"), 0, 0, 24},
      {"restore lower", RESTORE_IL, text("IL--d8"), 64, hex("D8"), 0, 0, 24},
      {"restore every digit", RESTORE_IL,
       text("IL--01IL--23IL--45IL--67IL--89IL--abIL--cdIL--efIL--ABIL--CDIL--"
            "EF"),
       64, hex("01 23 45 67 89 AB CD EF AB CD EF"), 0, 0, 11 * 24},
      {"restore between text", RESTORE_IL, text("xIL--7Fy"), 64,
       cat({utf16("x"), hex("7F"), utf16("y")}), 0, 0, 32},
      {"not a digit", RESTORE_IL, text("IL--G8"), 64, utf16("IL--G8"), 0, 0,
       24},
      {"digit just past the ranges", RESTORE_IL, text("IL--/:IL--@GIL--`g"), 64,
       utf16("IL--/:IL--@GIL--`g"), 0, 0, 72},
      {"low byte counts", RESTORE_IL,
       cat({text("IL--"), text_hex("00000141 00000130")}), 64, hex("A0"), 0, 0,
       24},
      {"supplementary digit", RESTORE_IL,
       cat({text("IL--"), text_hex("00010041 00000030")}), 64,
       cat({utf16("IL--"), hex("D800 DC41 0030")}), 0, 0, 24},
      {"illegal digit", RESTORE_IL, cat({text("IL--"), text_hex("0000D841")}),
       64, utf16("IL--"), FAIL, EILSEQ, 16},
      {"cut short at the end", RESTORE_IL, text("IL--D"), 64, utf16("IL--D"), 0,
       0, 20},
      {"marker only", RESTORE_IL, text("IL-"), 64, utf16("IL-"), 0, 0, 12},
      {"restore room 1", RESTORE_IL, text("IL--D8"), 1, hex("D8"), 0, 0, 24},
      {"restore room 0", RESTORE_IL, text("IL--D8"), 0, {}, FAIL, E2BIG, 0},
      {"declined escape needs text room",
       RESTORE_IL,
       text("IL--G8"),
       1,
       {},
       FAIL,
       E2BIG,
       0},
      {"restored byte then room out", RESTORE_IL, text("IL--41x"), 2, hex("41"),
       FAIL, E2BIG, 24},
      {"escape restored twice in a row", RESTORE_IL, text("IIL--41"), 64,
       cat({utf16("I"), hex("41")}), 0, 0, 28},

      {"NI under NI flag", RESTORE_NI, text("NI--4A"), 64, hex("4A"), 0, 0, 24},
      {"NI under IL flag alone", RESTORE_IL, text("NI--4A"), 64,
       utf16("NI--4A"), 0, 0, 24},
      {"IL under NI flag alone", RESTORE_NI, text("IL--4A"), 64,
       utf16("IL--4A"), 0, 0, 24},
      {"both markers under both flags", RESTORE_IL | RESTORE_NI,
       text("NI--4AIL--4B"), 64, hex("4A 4B"), 0, 0, 48},
      {"NNI-- restores after one N", RESTORE_NI, text("NNI--30"), 64,
       cat({utf16("N"), hex("30")}), 0, 0, 28},
      {"IL-- without flags", 0, text("IL--D8"), 64, utf16("IL--D8"), 0, 0, 24},

      {"restore in the other order", RESTORE_IL,
       cat({other_mark, other("IL--7F")}), 64, hex("7F"), 0, 0, 28},
      {"default-order marker in an other-order text", RESTORE_IL,
       cat({other_mark, other("I"), text("L")}), 64, utf16("I"), FAIL, EILSEQ,
       8},
  };
  // In the restore rows an escape is six input characters, so a restored one consumes 24 bytes and
  // writes a single byte; room for 1 is enough. A declined escape is ordinary text at two bytes
  // per character, so with room for 1 it fails with E2BIG and consumes nothing.
  for (const hex_case &c : cases) {
    SCOPED_TRACE(c.name);
    handle h(c.flags);
    const call_result r = h.convert(c.in, c.room);
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(to_hex(r.out), to_hex(c.out));
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_FALSE(r.overrun);
  }
}

// Well-formed UTF-16BE back to UTF-32 in the default byte order, surrogate
// pairs joined.
namespace {
// Expects well-formed input: the unit after a high surrogate is taken as its partner without a
// check, and an odd last byte is ignored. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600.
bytes utf16be_to_text(const bytes &u16) {
  bytes out;
  for (size_t i = 0; i + 1 < u16.size(); i += 2) {
    uint32_t v = uint32_t{u16[i]} << 8 | u16[i + 1];
    // The subtraction is unsigned, so values below 0xD800 wrap to huge numbers and one comparison
    // covers D800 to DBFF. The second condition keeps the read of the partner inside the buffer.
    if (v - 0xD800u < 0x400u && i + 3 < u16.size()) {
      const uint32_t lo = uint32_t{u16[i + 2]} << 8 | u16[i + 3];
      v = 0x10000u + ((v - 0xD800u) << 10) + (lo - 0xDC00u);
      // Skips the low surrogate, which would otherwise be read again as a character of its own.
      i += 2;
    }
    // The default order is needed because the restoring handle is given no byte-order mark.
    put_utf32(out, v, default_le());
  }
  return out;
}
} // namespace

// The escaper's output is UTF-16BE while the module reads UTF-32, so it is widened before the
// second pass. The restorer then turns each run of four escapes back into four raw bytes.
TEST(HexEscape, RoundTripGivesBackTheOriginalBytes) {
  // Illegal characters of every kind between ordinary text.
  const bytes original =
      text_hex("00000041 0000D800 00000042 FFFFFFFF 0000DFFF 0001F600 00110000 "
               "0000FFFE 0000FFFF 00000043 7FFFFFFF 80000000");
  handle escaper(ESCAPE);
  const call_result escaped = escaper.convert(original, 4096);
  // Escaped characters are not counted as replacements, so the result is 0 although eight of the
  // twelve characters are illegal.
  ASSERT_EQ(escaped.result, 0u);

  handle restorer(RESTORE_IL);
  const call_result restored =
      restorer.convert(utf16be_to_text(escaped.out), 4096);
  ASSERT_EQ(restored.result, 0u);
  // Legal characters come back as UTF-16BE, illegal ones as their raw bytes.
  const bytes expect = cat({hex("0041"), text_hex("0000D800"), hex("0042"),
                            text_hex("FFFFFFFF 0000DFFF"), hex("D83D DE00"),
                            text_hex("00110000 0000FFFE 0000FFFF"), hex("0043"),
                            text_hex("7FFFFFFF 80000000")});
  // The restored output mixes UTF-16BE text with four-byte raw units, so it is compared as bytes
  // and not as text.
  EXPECT_EQ(to_hex(restored.out), to_hex(expect));
}

namespace {
// A reader of the test's own for the exported helper: one byte per unit of
// `unit` bytes, value in the unit's last byte; 0xEE marks an illegal unit
// and 0xFF a supplementary one.
int32_t test_getc(int32_t byteorder, const unsigned char **inptr, size_t inleft,
                  uint32_t *unit1, uint32_t *unit2) {
  // `byteorder` is used here as the unit size. The helper hands this value through to its reader,
  // which lets the test choose the width. The reader leaves *inptr where it is, so stepping to the
  // next digit is up to the helper.
  const size_t unit = static_cast<size_t>(byteorder);
  if (inleft < unit) {
    errno = EINVAL;
    *unit1 = 0;
    *unit2 = 0;
    return ICV_GETC_SHORT;
  }
  const unsigned char v = (*inptr)[unit - 1];
  *unit1 = v;
  *unit2 = 0;
  if (v == 0xEE) {
    return ICV_GETC_ILLEGAL;
  }
  // A non-zero second unit marks a surrogate pair, which the helper must not take for a digit.
  if (v == 0xFF) {
    *unit1 = 0xD800;
    *unit2 = 0xDC00;
  }
  return ICV_GETC_OK;
}

// "IL--" plus two digit characters, each character `unit` bytes wide with
// its value in the last byte.
bytes wide(std::string_view text, size_t unit) {
  bytes out;
  for (char ch : text) {
    // Starts at 1 so that unit - 1 zero bytes come first: at unit 2, "I" becomes 00 49, and at
    // unit 1 nothing is added.
    for (size_t i = 1; i < unit; ++i) {
      out.push_back(0);
    }
    out.push_back(static_cast<unsigned char>(ch));
  }
  return out;
}
} // namespace

TEST(HexEscape, UcsRestoreHelperWithOwnReader) {
  const module_api &m = mod();
  for (int32_t unit : {1, 2, 4}) {
    SCOPED_TRACE(unit);
    const size_t u = static_cast<size_t>(unit);
    // `byte` is the restored value, or -1 when nothing may be written. A result of 0 means the
    // input is no complete escape, which is not an error; -1 is a failure with errno set. One byte
    // less than six units gives 0, while a complete escape without room gives -1 and E2BIG.
    struct {
      std::string text;
      size_t inleft;
      size_t room;
      int32_t result;
      int err;
      int byte;
    } cases[] = {
        {"IL--4a", 6 * u, 1, 1, 0, 0x4A},
        {"IL--4a", 6 * u - 1, 1, 0, 0, -1},
        {"IL--4a", 6 * u, 0, -1, E2BIG, -1},
        {"IL--4g", 6 * u, 1, 0, 0, -1},
        {"IL--\xEE"
         "a",
         6 * u, 1, 0, 0, -1},
        {"IL--\xFF"
         "a",
         6 * u, 1, 0, 0, -1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      const bytes in = wide(c.text, u);
      const unsigned char *inp = in.data();
      // The second byte is a guard: a restored escape may fill only the first.
      unsigned char out[2] = {CANARY, CANARY};
      unsigned char *outp = out;
      errno = 0;
      const int32_t r = m.ucs_restore_hex(test_getc, &inp, c.inleft, &outp,
                                          c.room, unit, unit);
      EXPECT_EQ(r, c.result);
      if (c.err != 0) {
        EXPECT_EQ(errno, c.err);
      }
      // On success the input moves past all six units and the output by one byte. In the other two
      // outcomes neither pointer moves, so the caller can treat the same input as plain text or
      // try again.
      if (c.byte >= 0) {
        EXPECT_EQ(out[0], c.byte);
        EXPECT_EQ(inp, in.data() + 6 * u);
        EXPECT_EQ(outp, out + 1);
      } else {
        EXPECT_EQ(inp, in.data());
        EXPECT_EQ(outp, out);
        EXPECT_EQ(out[0], CANARY);
      }
      EXPECT_EQ(out[1], CANARY);
    }
  }
}

TEST(HexEscape, UcsRestoreHelperPassesReaderFailureOn) {
  // With inleft claiming six units but the reader told fewer, the reader's
  // EINVAL comes through: the reader sees inleft less the marker.
  const module_api &m = mod();
  const bytes in = wide("IL--4a", 2);
  const unsigned char *inp = in.data();
  unsigned char out[1];
  unsigned char *outp = out;
  // Unit size 2 but byteorder (the test reader's unit) 3: the second digit
  // read finds 2 bytes where 3 are needed.
  errno = 0;
  // After the marker the reader sees 00 34 00 61. With three-byte units the first read yields the
  // third byte, 00, which is no digit. Expecting -1 and not 0 therefore also requires that the
  // second read is tried before the first digit is judged.
  EXPECT_EQ(m.ucs_restore_hex(test_getc, &inp, in.size(), &outp, 1, 2, 3), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(inp, in.data());
}

TEST(HexEscape, UcsRestoreHelperRefusesBadUnitSize) {
  const module_api &m = mod();
  const bytes in = wide("IL--4a", 4);
  for (int32_t unit : {0, 5, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(unit);
    const unsigned char *inp = in.data();
    unsigned char out[1] = {CANARY};
    unsigned char *outp = out;
    errno = 0;
    // The claimed length of SIZE_MAX keeps a length check from being what stops the call, so the
    // unit size itself must be refused. The buffer really holds 24 bytes, while six units of 5
    // would need 30, so the refusal has to come before any such read.
    EXPECT_EQ(m.ucs_restore_hex(test_getc, &inp, SIZE_MAX, &outp, 1, unit, 4),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(inp, in.data());
    EXPECT_EQ(out[0], CANARY);
  }
}

// This helper takes no reader and no flags: characters are single bytes, and both the IL and the
// NI marker are restored. The byte 0xC1 must be declined, although its low seven bits are 0x41,
// the digit A. The literal is split after \xC1 because the following 0 would otherwise become part
// of the hex escape.
TEST(HexEscape, ByteRestoreHelper) {
  const module_api &m = mod();
  struct {
    const char *text;
    size_t inleft;
    size_t room;
    int32_t result;
    int err;
    int byte;
  } cases[] = {
      {"IL--4a", 6, 1, 1, 0, 0x4A},
      {"IL--4a", 5, 1, 0, 0, -1},
      {"IL--4a", 6, 0, -1, E2BIG, -1},
      {"IL--4g", 6, 1, 0, 0, -1},
      {"NI--Ff", 6, 1, 1, 0, 0xFF},
      {"IL--\xC1"
       "0",
       6, 1, 0, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *inp = in;
    unsigned char out[2] = {CANARY, CANARY};
    unsigned char *outp = out;
    errno = 0;
    EXPECT_EQ(m.restore_hex(&inp, c.inleft, &outp, c.room), c.result);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
    if (c.byte >= 0) {
      EXPECT_EQ(out[0], c.byte);
      EXPECT_EQ(inp, in + 6);
      EXPECT_EQ(outp, out + 1);
    } else {
      // Nothing may move when the escape is declined or has no room, as with the wide helper.
      EXPECT_EQ(inp, in);
      EXPECT_EQ(outp, out);
    }
    EXPECT_EQ(out[1], CANARY);
  }
}
