// Control requests through the module's entry point and the shared helper.

#include "icv_test_util.h"

#include <gtest/gtest.h>

using namespace icv_test;

namespace {

constexpr uint32_t TRANSLIT = ICV_FLAG_TRANSLITERATE;
// GET_DISCARD answers 1 only when both of these bits are set, and SET_DISCARD switches them
// together, so the rows use the pair as one value.
constexpr uint32_t DISCARD_PAIR =
    ICV_FLAG_ILLEGAL_DISCARD | ICV_FLAG_NONIDENTICAL_DISCARD;

// One request on a handle opened with `flags`. The argument goes both ways, so its value is
// recorded before and after. Rows with result -1 expect both the flags word and the argument
// unchanged. An `err` of 0 means errno is not checked.
struct ctl_case {
  const char *name;
  uint32_t flags; // flags word before
  int32_t request;
  int32_t arg; // argument before
  int32_t result;
  int err;
  uint32_t flags_after;
  int32_t arg_after;
};

// Through _icv_iconvctl (capability word 2).
const ctl_case module_cases[] = {
    {"code 0", 2, 0, 77, -1, EINVAL, 2, 77},
    {"code 8", 2, 8, 77, -1, EINVAL, 2, 77},
    {"code -1", 2, -1, 77, -1, EINVAL, 2, 77},
    {"code INT32_MIN", 2, INT32_MIN, 77, -1, EINVAL, 2, 77},
    {"get flags", 2, ICV_CTL_GET_FLAGS, 0, 0, 0, 2, 2},
    {"get flags, foreign bits", 0xF0000102u, ICV_CTL_GET_FLAGS, 0, 0, 0,
     0xF0000102u, static_cast<int32_t>(0xF0000102u)},
    {"get discard, both", DISCARD_PAIR, ICV_CTL_GET_DISCARD, 9, 0, 0,
     DISCARD_PAIR, 1},
    {"get discard, one only", ICV_FLAG_ILLEGAL_DISCARD, ICV_CTL_GET_DISCARD, 9,
     0, 0, ICV_FLAG_ILLEGAL_DISCARD, 0},
    {"get translit, set at open", TRANSLIT, ICV_CTL_GET_TRANSLITERATE, 9, 0, 0,
     TRANSLIT, 1},
    {"get translit, clear", 0, ICV_CTL_GET_TRANSLITERATE, 9, 0, 0, 0, 0},
    {"set flags", 0x0400, ICV_CTL_SET_FLAGS, 0x0100, 0, 0, 0x0100, 0x0100},
    {"set flags, foreign bits", 0, ICV_CTL_SET_FLAGS,
     static_cast<int32_t>(0x80010001u), 0, 0, 0x80010001u,
     static_cast<int32_t>(0x80010001u)},
    {"set flags replaces translit", TRANSLIT | 1, ICV_CTL_SET_FLAGS, 2, 0, 0, 2,
     2},
    {"set flags with translit refused", 1, ICV_CTL_SET_FLAGS,
     static_cast<int32_t>(TRANSLIT | 2), -1, ENOTSUP, 1,
     static_cast<int32_t>(TRANSLIT | 2)},
    {"set discard on", 0, ICV_CTL_SET_DISCARD, 1, 0, 0, DISCARD_PAIR, 1},
    {"set discard -1 is on", 2, ICV_CTL_SET_DISCARD, -1, 0, 0, 2 | DISCARD_PAIR,
     -1},
    {"set discard off keeps others", 0xFFFFFFFFu & ~TRANSLIT,
     ICV_CTL_SET_DISCARD, 0, 0, 0, 0xFFFFFFFFu & ~TRANSLIT & ~DISCARD_PAIR, 0},
    {"set translit on refused", 0, ICV_CTL_SET_TRANSLITERATE, 1, -1, ENOTSUP, 0,
     1},
    {"set translit off refused", TRANSLIT, ICV_CTL_SET_TRANSLITERATE, 0, -1,
     ENOTSUP, TRANSLIT, 0},
    {"query bit 0", 0x0123, ICV_CTL_QUERY_BIT0, 9, 0, 0, 0x0123, 1},
};

} // namespace

// Each row gets its own handle, because a set request changes the stored flags and would otherwise
// leak into the next row.
TEST(Control, ModuleRequests) {
  const module_api &m = mod();
  for (const ctl_case &c : module_cases) {
    SCOPED_TRACE(c.name);
    handle h(c.flags);
    int32_t arg = c.arg;
    errno = 0;
    EXPECT_EQ(m.iconvctl(h.get(), c.request, &arg), c.result);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
    // A set request leaves the caller's argument as it was: SET_DISCARD with -1 turns both bits
    // on, yet the argument stays -1 and is not normalised to 1.
    EXPECT_EQ(arg, c.arg_after);
    EXPECT_EQ(h.get()->flags, c.flags_after);
    // The input state is never touched.
    EXPECT_EQ(h.get()->bom_examined, 0u);
    EXPECT_EQ(h.get()->little_endian, 0u);
  }
}

// The helper works on a bare flags word, so no handle is needed and the capability word can vary.
// QUERY_BIT0 answers the inverse of capability bit 0: word 0 gives 1, ICV_CAP_BIT0 gives 0.
// Transliteration can be set here because none of the rows that set it carry
// ICV_CAP_NO_TRANSLITERATE.
TEST(Control, HelperUnderOtherCapabilityWords) {
  const module_api &m = mod();
  struct {
    uint32_t capword;
    int32_t request;
    int32_t arg;
    int32_t result;
    uint32_t flags_after;
    int32_t arg_after;
  } cases[] = {
      {0, ICV_CTL_QUERY_BIT0, 5, 0, 0, 1},
      {ICV_CAP_BIT0, ICV_CTL_QUERY_BIT0, 5, 0, 0, 0},
      {ICV_CAP_BIT0 | ICV_CAP_NO_TRANSLITERATE, ICV_CTL_QUERY_BIT0, 5, 0, 0, 0},
      {0xFFFFFFFCu, ICV_CTL_QUERY_BIT0, 5, 0, 0, 1}, // other bits ignored
      {0, ICV_CTL_SET_TRANSLITERATE, 7, 0, TRANSLIT, 7},
      {0, ICV_CTL_SET_FLAGS, static_cast<int32_t>(TRANSLIT), 0, TRANSLIT,
       static_cast<int32_t>(TRANSLIT)},
      {ICV_CAP_BIT0, ICV_CTL_SET_TRANSLITERATE, 1, 0, TRANSLIT, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.capword << "/" << c.request);
    uint32_t flags = 0;
    int32_t arg = c.arg;
    EXPECT_EQ(m.flag_action(&flags, c.request, &arg, c.capword), c.result);
    EXPECT_EQ(flags, c.flags_after);
    EXPECT_EQ(arg, c.arg_after);
  }
  // Setting transliteration off through the helper when allowed.
  uint32_t flags = TRANSLIT | 1;
  int32_t arg = 0;
  // Only the transliteration bit may go: TRANSLIT | 1 must become 1, with bit 0 kept.
  EXPECT_EQ(m.flag_action(&flags, ICV_CTL_SET_TRANSLITERATE, &arg, 0), 0);
  EXPECT_EQ(flags, 1u);
}

// Shows that the flags changed by a control request are the ones the converter reads, on one
// handle that stays open throughout. The input is a lone surrogate followed by U+0042, so the
// output is 0042 when discarding and an EILSEQ failure when not.
TEST(Control, DiscardSettingDrivesConversion) {
  const module_api &m = mod();
  const bytes in = text_hex("0000D800 00000042");
  handle h;
  int32_t on = 1;
  ASSERT_EQ(m.iconvctl(h.get(), ICV_CTL_SET_DISCARD, &on), 0);
  int32_t got = 0;
  ASSERT_EQ(m.iconvctl(h.get(), ICV_CTL_GET_DISCARD, &got), 0);
  EXPECT_EQ(got, 1);
  call_result r = h.convert(in);
  EXPECT_EQ(r.out, hex("0042"));
  EXPECT_EQ(r.result, 0u);

  int32_t off = 0;
  ASSERT_EQ(m.iconvctl(h.get(), ICV_CTL_SET_DISCARD, &off), 0);
  // Starts a new text without undoing the request just made, since flags survive a reset.
  h.reset();
  r = h.convert(in);
  EXPECT_EQ(r.err, EILSEQ);

  // The illegal-discard bit alone still discards, but reads as "off".
  int32_t only = static_cast<int32_t>(ICV_FLAG_ILLEGAL_DISCARD);
  // SET_FLAGS replaces the whole word, so afterwards the illegal-discard bit is the only one set.
  ASSERT_EQ(m.iconvctl(h.get(), ICV_CTL_SET_FLAGS, &only), 0);
  ASSERT_EQ(m.iconvctl(h.get(), ICV_CTL_GET_DISCARD, &got), 0);
  EXPECT_EQ(got, 0);
  h.reset();
  EXPECT_EQ(h.convert(in).out, hex("0042"));
}

TEST(Control, RequestBetweenCallsKeepsByteOrder) {
  const module_api &m = mod();
  handle h;
  // The switching mark is consumed and 41000000 is read mirrored as U+0041. The handle keeps this
  // order for the second call.
  EXPECT_EQ(h.convert(text_hex("FFFE0000 41000000")).out, hex("0041"));
  int32_t flags = static_cast<int32_t>(ICV_FLAG_REPLACE_INVALID);
  ASSERT_EQ(m.iconvctl(h.get(), ICV_CTL_SET_FLAGS, &flags), 0);
  // Still in the order the mark switched to; the new flags apply to this
  // call.
  const call_result r = h.convert(text_hex("42000000 00D80000"));
  // In the switched order the units are U+0042 and the illegal D800, which becomes FFFD and is
  // counted once. Had the request reset the order, both units would lie above U+10FFFF and the
  // result would be FFFD FFFD with a count of 2.
  EXPECT_EQ(r.out, hex("0042 FFFD"));
  EXPECT_EQ(r.result, 1u);
}
