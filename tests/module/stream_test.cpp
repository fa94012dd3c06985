// Stream conversion through the loaded module: byte orders and marks, the
// character classes, output room, the failure policies and what each call
// stores back. Inputs are written as text_hex reads them: most significant
// byte first for the big-endian module, each unit mirrored for the
// little-endian one, so that "0000FEFF" is the mark of the default order and
// "FFFE0000" the one that switches to the other.

#include "icv_test_util.h"

#include <gtest/gtest.h>

using namespace icv_test;

namespace {

constexpr uint32_t REPLACE = ICV_FLAG_REPLACE_INVALID;
constexpr uint32_t DISCARD = ICV_FLAG_ILLEGAL_DISCARD;
// Flags that must not change any stream conversion of this module.
constexpr uint32_t INERT = ICV_FLAG_IGNORE_NULL |
                           ICV_FLAG_NONIDENTICAL_DISCARD |
                           ICV_FLAG_NONIDENTICAL_REPLACE_HEX |
                           ICV_FLAG_TRANSLITERATE | 0x80000000u | 0x00010000u;

struct one_call {
  const char *name;
  uint32_t flags;
  const char *in;
  size_t room;
  const char *out;
  size_t result; // FAIL for -1
  int err;
  size_t consumed;
};

// One call on a fresh handle.
const one_call one_call_cases[] = {
    {"ascii", 0, "00000041", 64, "0041", 0, 0, 4},
    {"bmp top", 0, "0000FFFD 0000FDD0 0000E000", 64, "FFFD FDD0 E000", 0, 0,
     12},
    {"null char and BOM-like later", 0, "00000000 0000FEFF", 64, "0000 FEFF", 0,
     0, 8},
    {"first supplementary", 0, "00010000", 64, "D800 DC00", 0, 0, 4},
    {"emoji", 0, "0001F600", 64, "D83D DE00", 0, 0, 4},
    {"last code point", 0, "0010FFFF", 64, "DBFF DFFF", 0, 0, 4},
    {"plane noncharacter accepted", 0, "0001FFFE 0010FFFE", 64,
     "D83F DFFE DBFF DFFE", 0, 0, 8},
    {"default-order mark consumed", 0, "0000FEFF 00000041", 64, "0041", 0, 0,
     8},
    {"other-order mark switches", 0, "FFFE0000 41000000", 64, "0041", 0, 0, 8},
    {"other-order supplementary", 0, "FFFE0000 00F60100", 64, "D83D DE00", 0, 0,
     8},
    {"mark alone", 0, "0000FEFF", 64, "", 0, 0, 4},
    {"mark after first char is a char", 0, "00000041 0000FEFF", 64, "0041 FEFF",
     0, 0, 8},
    {"reversed mark later is illegal", 0, "00000041 FFFE0000", 64, "0041", FAIL,
     EILSEQ, 4},
    {"empty", 0, "", 64, "", 0, 0, 0},

    // Illegal values, no policy.
    {"above 10FFFF", 0, "00110000", 64, "", FAIL, EILSEQ, 0},
    {"all ones", 0, "FFFFFFFF", 64, "", FAIL, EILSEQ, 0},
    {"high surrogate", 0, "0000D800", 64, "", FAIL, EILSEQ, 0},
    {"low surrogate", 0, "0000DFFF", 64, "", FAIL, EILSEQ, 0},
    {"FFFE", 0, "0000FFFE", 64, "", FAIL, EILSEQ, 0},
    {"FFFF", 0, "0000FFFF", 64, "", FAIL, EILSEQ, 0},
    {"illegal after text", 0, "00000041 0000D800 00000042", 64, "0041", FAIL,
     EILSEQ, 4},

    // Policies and their precedence.
    {"discard", DISCARD, "00000041 0000D800 00000042", 64, "0041 0042", 0, 0,
     12},
    {"replace", REPLACE, "00000041 0000D800 00000042", 64, "0041 FFFD 0042", 1,
     0, 12},
    {"discard beats replace", DISCARD | REPLACE, "00000041 0000D800 00000042",
     64, "0041 0042", 0, 0, 12},
    {"replace counts each", REPLACE, "0000D800 00110000 0000FFFF", 64,
     "FFFD FFFD FFFD", 3, 0, 12},
    {"discard all", DISCARD, "0000D800 FFFFFFFF", 64, "", 0, 0, 8},
    {"discard with short tail", DISCARD, "0000D800 0000", 64, "", FAIL, EINVAL,
     4},

    // Cut-short final characters.
    {"short tail", 0, "00000041 0000", 64, "0041", FAIL, EINVAL, 4},
    {"short tail replaced", REPLACE, "00000041 0000", 64, "0041 FFFD", 1, 0, 6},
    {"two bytes first", 0, "0000", 64, "", FAIL, EINVAL, 0},
    {"three bytes first replaced", REPLACE, "000000", 64, "FFFD", 1, 0, 3},
    {"one byte first replaced, no room", REPLACE, "00", 1, "", FAIL, E2BIG, 0},

    // Output room.
    {"room 1", 0, "00000041", 1, "", FAIL, E2BIG, 0},
    {"room 0", 0, "00000041", 0, "", FAIL, E2BIG, 0},
    {"pair needs 4", 0, "0001F600", 3, "", FAIL, E2BIG, 0},
    {"pair fits exactly", 0, "0001F600", 4, "D83D DE00", 0, 0, 4},
    {"room runs out midway", 0, "00000041 00000042 00000043", 5, "0041 0042",
     FAIL, E2BIG, 8},
    {"mark consumed before E2BIG", 0, "0000FEFF 00000041", 0, "", FAIL, E2BIG,
     4},
    {"replacement needs 2", REPLACE, "00000041 0000D800", 3, "0041", FAIL,
     E2BIG, 4},
    {"short replacement needs 2", REPLACE, "00000041 00", 3, "0041", FAIL,
     E2BIG, 4},
    {"discard needs no room", DISCARD, "0000D800 0000D800", 0, "", 0, 0, 8},
};

void check(const one_call &c, uint32_t extra_flags) {
  SCOPED_TRACE(std::string(c.name) +
               " flags=" + std::to_string(c.flags | extra_flags));
  handle h(c.flags | extra_flags);
  const call_result r = h.convert(text_hex(c.in), c.room);
  EXPECT_EQ(to_hex(r.out), to_hex(hex(c.out)));
  EXPECT_EQ(r.result, c.result);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.consumed, c.consumed);
  EXPECT_FALSE(r.overrun);
}

} // namespace

TEST(Stream, OneCallCases) {
  for (const one_call &c : one_call_cases) {
    check(c, 0);
  }
}

TEST(Stream, InertFlagsChangeNothing) {
  for (const one_call &c : one_call_cases) {
    check(c, INERT);
  }
}

TEST(Stream, OpenAndOpenAttrAgree) {
  const module_api &m = mod();
  icv_state *a = m.open();
  icv_state *b = m.open_attr(0, nullptr);
  ASSERT_NE(a, ICV_BAD_HANDLE);
  ASSERT_NE(b, ICV_BAD_HANDLE);
  const bytes in = text_hex("FFFE0000 41000000 0000D800");
  const call_result ra = convert_once(a, in, 64);
  const call_result rb = convert_once(b, in, 64);
  EXPECT_EQ(ra.out, rb.out);
  EXPECT_EQ(ra.result, rb.result);
  EXPECT_EQ(ra.err, rb.err);
  EXPECT_EQ(ra.consumed, rb.consumed);
  m.close(a);
  m.close(b);
}

TEST(Stream, ByteOrderPersistsAcrossCallsUntilReset) {
  handle h;
  call_result r = h.convert(text_hex("FFFE0000 41000000"));
  EXPECT_EQ(r.out, hex("0041"));
  r = h.convert(text_hex("42000000"));
  EXPECT_EQ(r.out, hex("0042"));
  EXPECT_EQ(r.result, 0u);

  h.reset();
  // Read in the default order again, where the value is above U+10FFFF.
  r = h.convert(text_hex("41000000"));
  EXPECT_EQ(r.result, FAIL);
  EXPECT_EQ(r.err, EILSEQ);
  EXPECT_EQ(r.consumed, 0u);
  // A switching mark after a reset is examined again.
  h.reset();
  r = h.convert(text_hex("FFFE0000 43000000"));
  EXPECT_EQ(r.out, hex("0043"));
}

TEST(Stream, MarkIsExaminedOnlyOnceAtTheStart) {
  handle h;
  EXPECT_EQ(h.convert(text_hex("00000041")).out, hex("0041"));
  // A second text piece starting with a mark is an ordinary character now.
  EXPECT_EQ(h.convert(text_hex("0000FEFF")).out, hex("FEFF"));
  const call_result r = h.convert(text_hex("FFFE0000"));
  EXPECT_EQ(r.err, EILSEQ);
}

TEST(Stream, ShortOrEmptyFirstInputLeavesMarkUnexamined) {
  for (uint32_t flags : {0u, REPLACE}) {
    SCOPED_TRACE(flags);
    handle h(flags);
    EXPECT_EQ(h.convert(text_hex("")).result, 0u);
    call_result r = h.convert(text_hex("FFFE"));
    if (flags == 0) {
      EXPECT_EQ(r.err, EINVAL);
      EXPECT_EQ(r.consumed, 0u);
    } else {
      EXPECT_EQ(r.result, 1u);
      EXPECT_EQ(r.out, hex("FFFD"));
    }
    // Still at the start of the text: a switching mark is honoured.
    r = h.convert(text_hex("FFFE0000 41000000"));
    EXPECT_EQ(r.out, hex("0041"));
    EXPECT_EQ(r.result, 0u);
  }
}

TEST(Stream, PiecesAcrossCallsRestartAfterFailure) {
  // A host that makes room, skips input or supplies more bytes goes on.
  handle h;
  const bytes text = text_hex("0000FEFF 00000041 0001F600 0000D800 00000042");
  char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(text.data()));
  size_t inleft = text.size();
  bytes out(64, CANARY);
  char *outp = reinterpret_cast<char *>(out.data());
  size_t room = 3;
  const module_api &m = mod();

  errno = 0;
  EXPECT_EQ(m.iconv(h.get(), &in, &inleft, &outp, &room), FAIL);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(inleft, 12u); // mark and A consumed, the pair did not fit
  EXPECT_EQ(room, 1u);

  room += 10;
  EXPECT_EQ(m.iconv(h.get(), &in, &inleft, &outp, &room), FAIL);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(inleft, 8u);

  in += 4; // skip the illegal character
  inleft -= 4;
  EXPECT_EQ(m.iconv(h.get(), &in, &inleft, &outp, &room), 0u);
  EXPECT_EQ(inleft, 0u);
  const size_t written =
      static_cast<size_t>(outp - reinterpret_cast<char *>(out.data()));
  out.resize(written);
  EXPECT_EQ(to_hex(out), to_hex(hex("0041 D83D DE00 0042")));
}

TEST(Stream, FailureStoresBackPositionsAndCounts) {
  // 00 00 00 41 00 00 D8 00 00 00 00 42: fails on the second character.
  const bytes text = text_hex("00000041 0000D800 00000042");
  handle h;
  char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(text.data()));
  size_t inleft = text.size();
  bytes out(16);
  char *outp = reinterpret_cast<char *>(out.data());
  size_t room = out.size();
  EXPECT_EQ(mod().iconv(h.get(), &in, &inleft, &outp, &room), FAIL);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(in), text.data() + 4);
  EXPECT_EQ(inleft, 8u);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(outp), out.data() + 2);
  EXPECT_EQ(room, 14u);
}

TEST(Stream, NullHandleAndReset) {
  const module_api &m = mod();
  const bytes text = text_hex("00000041");
  char *in = reinterpret_cast<char *>(const_cast<unsigned char *>(text.data()));
  size_t inleft = text.size();
  char out[8];
  char *outp = out;
  size_t room = sizeof out;
  errno = 0;
  EXPECT_EQ(m.iconv(nullptr, &in, &inleft, &outp, &room), FAIL);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(inleft, 4u);
  EXPECT_EQ(room, sizeof out);

  handle h(REPLACE);
  // A reset touches none of the pointers, which may be null.
  EXPECT_EQ(m.iconv(h.get(), nullptr, nullptr, nullptr, nullptr), 0u);
  char *null_in = nullptr;
  EXPECT_EQ(m.iconv(h.get(), &null_in, &inleft, &outp, &room), 0u);
  EXPECT_EQ(inleft, 4u);
  EXPECT_EQ(outp, out);
  EXPECT_EQ(room, sizeof out);
  // The flags survive a reset.
  int32_t arg = 0;
  EXPECT_EQ(m.iconvctl(h.get(), ICV_CTL_GET_FLAGS, &arg), 0);
  EXPECT_EQ(arg, static_cast<int32_t>(REPLACE));
}

TEST(Stream, CloseNullHandle) {
  errno = 0;
  mod().close(nullptr);
  EXPECT_EQ(errno, EBADF);
}

TEST(Stream, OpenStoresAllFlagBits) {
  for (uint32_t flags : {0u, 2u, 0xFFFFFFFFu, 0x80000000u, 0x00FF0000u}) {
    handle h(flags);
    int32_t arg = 0;
    ASSERT_EQ(mod().iconvctl(h.get(), ICV_CTL_GET_FLAGS, &arg), 0);
    EXPECT_EQ(static_cast<uint32_t>(arg), flags);
  }
}

TEST(Module, InterfaceVersion) { EXPECT_EQ(*mod().lib_version, 1); }
