// One-shot conversion through the module's entry point and the shared helper
// at every null-character width. At width 4 the inputs are written as
// text_hex reads them; the other widths' null search looks at raw bytes, so
// their inputs are raw bytes, chosen so that either byte order reads them
// alike.

#include "icv_module_param.h"
#include "icv_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace icv_test;

namespace {

constexpr uint32_t IGNORE_NULL = ICV_FLAG_IGNORE_NULL;
constexpr uint32_t REPLACE = ICV_FLAG_REPLACE_INVALID;

// `inbytes_after` counts the bytes left, not those consumed, and a null that ends the text stays
// among them. In "stops at null" 4 of 12 bytes are converted and 8 remain.
struct oneshot_case {
  const char *name;
  int32_t nullwidth;
  uint32_t flags;
  const char *in;
  size_t room;
  const char *out;
  size_t result;
  int err;
  size_t inbytes_after;
};

// The search steps in units of `nullwidth` from the start. In "width 3 unaligned zeros" bytes 2 to
// 4 are zero but cross a unit boundary, so the null is the unit at byte 6. In "width 1 finds zero
// late" six bytes precede the zero: one illegal character and a two-byte tail, hence two
// replacements and 2 bytes left.
const oneshot_case cases[] = {
    // Width 4, the module's own.
    {"stops at null", 4, 0, "00000041 00000000 00000042", 64, "0041", 0, 0, 8},
    {"ignore null", 4, IGNORE_NULL, "00000041 00000000 00000042", 64,
     "0041 0000 0042", 0, 0, 0},
    // Four zero bytes across two characters in either byte order.
    {"straddling zeros are no null", 4, 0, "00010000 00000041 00010000", 64,
     "D800 DC00 0041 D800 DC00", 0, 0, 0},
    {"null first", 4, 0, "00000000 00000041", 64, "", 0, 0, 8},
    {"empty", 4, 0, "", 64, "", 0, 0, 0},
    {"other-order mark then null", 4, 0, "FFFE0000 41000000 00000000", 64,
     "0041", 0, 0, 4},
    {"short tail not searched", 4, 0, "00000041 0000", 64, "0041", FAIL, EINVAL,
     2},
    {"short tail replaced", 4, REPLACE, "00000041 0000", 64, "0041 FFFD", 1, 0,
     0},
    {"three bytes", 4, 0, "000000", 64, "", FAIL, EINVAL, 3},
    {"three bytes replaced", 4, REPLACE, "000000", 64, "FFFD", 1, 0, 0},
    {"discard does not reach the handle", 4, ICV_FLAG_ILLEGAL_DISCARD,
     "0000D800", 64, "", FAIL, EILSEQ, 4},
    {"hex escape does not reach the handle", 4, ICV_FLAG_ILLEGAL_REPLACE_HEX,
     "0000D800", 64, "", FAIL, EILSEQ, 4},
    {"restore does not reach the handle", 4, ICV_FLAG_ILLEGAL_RESTORE_HEX,
     "00000049 0000004C 0000002D 0000002D 00000034 00000031", 64,
     "0049 004C 002D 002D 0034 0031", 0, 0, 0},
    {"replace", 4, REPLACE, "0000D800", 64, "FFFD", 1, 0, 0},
    {"illegal after text", 4, 0, "00000041 0000D800 00000000 00000042", 64,
     "0041", FAIL, EILSEQ, 12},
    {"room short", 4, 0, "00000041 00000042", 2, "0041", FAIL, E2BIG, 4},
    {"null after room shortage", 4, 0, "00000041 00000042 00000000", 2, "0041",
     FAIL, E2BIG, 8},

    // Other widths through the shared helper.
    {"width 1 stops at first zero", 1, 0, "00000041", 64, "", 0, 0, 4},
    {"width 1 finds zero late", 1, REPLACE, "41414141 4141 00 41", 64,
     "FFFD FFFD", 2, 0, 2},
    {"width 1 no zero", 1, 0, "0110FFFF", 64, "", FAIL, EILSEQ, 4},
    {"width 2", 2, 0, "00010100 00000042", 64, "D800 DD00", 0, 0, 4},
    {"width 2 straddle", 2, REPLACE, "41000042 0000", 64, "FFFD", 1, 0, 2},
    {"width 3", 3, REPLACE, "0000D8 000000 41", 64, "FFFD", 1, 0, 4},
    {"width 3 unaligned zeros", 3, 0, "00D800 000041 000000 41", 64, "", FAIL,
     EILSEQ, 10},
    {"width 4 trailing piece", 4, 0, "0000 00", 64, "", FAIL, EINVAL, 3},
};

} // namespace

TEST(OneShot, Cases) {
  const module_api &m = mod();
  for (const oneshot_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes in = c.nullwidth == 4 ? text_hex(c.in) : hex(c.in);
    // Sixteen guard bytes follow the room that the call is told about.
    bytes out(c.room + 16, CANARY);
    size_t inbytes = in.size();
    size_t outbytes = c.room;
    errno = 0;
    const char *inp = reinterpret_cast<const char *>(in.data());
    char *outp = reinterpret_cast<char *>(out.data());
    // The module's entry point takes no width, so width 4 rows go through it and the other widths
    // call the shared helper directly.
    const size_t r =
        c.nullwidth == 4
            ? m.iconvstr(inp, &inbytes, outp, &outbytes,
                         static_cast<int32_t>(c.flags))
            : m.ciconvstr(inp, &inbytes, outp, &outbytes,
                          static_cast<int32_t>(c.flags), c.nullwidth);
    // errno has a meaning only when the call fails, so it is read as 0 otherwise.
    const int err = r == FAIL ? errno : 0;
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(inbytes, c.inbytes_after);
    const size_t written = c.room - outbytes;
    EXPECT_EQ(
        to_hex(bytes(out.begin(), out.begin() + static_cast<long>(written))),
        to_hex(hex(c.out)));
    // Starts at the end of the output and not at the end of the room, so stray writes into unused
    // room are caught too.
    for (size_t i = written; i < out.size(); ++i) {
      ASSERT_EQ(out[i], CANARY) << "written past the room at " << i;
    }
  }
}

// The input holds an illegal character and a null, so the flags lead to different ends: without
// REPLACE the conversion fails at D800, with REPLACE it stops at the null, and with both flags it
// runs on to the final pair.
TEST(OneShot, ModuleEntryIsTheHelperAtWidthFour) {
  const module_api &m = mod();
  const bytes in = text_hex("00000041 0000D800 00000000 0001F600");
  for (uint32_t flags : {0u, IGNORE_NULL, REPLACE, IGNORE_NULL | REPLACE}) {
    SCOPED_TRACE(flags);
    // Both calls update their counts in place, so each needs its own copies.
    size_t in_a = in.size(), in_b = in.size(), out_a = 64, out_b = 64;
    char buf_a[64], buf_b[64];
    const auto *inp = reinterpret_cast<const char *>(in.data());
    errno = 0;
    const size_t ra =
        m.iconvstr(inp, &in_a, buf_a, &out_a, static_cast<int32_t>(flags));
    const int ea = errno;
    errno = 0;
    const size_t rb =
        m.ciconvstr(inp, &in_b, buf_b, &out_b, static_cast<int32_t>(flags), 4);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(ea, errno);
    EXPECT_EQ(in_a, in_b);
    EXPECT_EQ(out_a, out_b);
    // Compares only the bytes written, because the rest of both buffers is uninitialised.
    EXPECT_EQ(0, std::memcmp(buf_a, buf_b, 64 - out_a));
  }
}

// Valid widths are 1 to 4. Any other must be refused with EINVAL before the counts or the output
// change.
TEST(OneShot, BadNullWidthTouchesNothing) {
  const module_api &m = mod();
  const bytes in = hex("00000041");
  for (int32_t width : {0, 5, -1, 8, INT32_MIN}) {
    SCOPED_TRACE(width);
    size_t inbytes = in.size();
    size_t outbytes = 8;
    unsigned char out[8] = {CANARY};
    errno = 0;
    EXPECT_EQ(m.ciconvstr(reinterpret_cast<const char *>(in.data()), &inbytes,
                          reinterpret_cast<char *>(out), &outbytes, 0, width),
              FAIL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(inbytes, in.size());
    EXPECT_EQ(outbytes, 8u);
    EXPECT_EQ(out[0], CANARY);
  }
}

// The null ends the text wherever it falls in a long run, in front of blocks,
// inside them and at their ends, of BMP text (with U+00FF, which the vector
// path treats apart), mixed text and illegal characters under replacement,
// on every kernel family. Each result must be the stream conversion of the
// text in front of the null, whatever the room: exactly enough (where the
// scalar step takes the block that holds the null), twice or twelve times
// the input, or SIZE_MAX (where a kernel takes it, so that its own null test
// decides).
class OneShotNull : public module_test {};

TEST_P(OneShotNull, EndsTheTextAnywhereInALongRun) {
  const uint32_t patterns[][4] = {{0x41, 0x7A, 0x20, 0x5A},
                                  {0x4E00, 0x00FF, 0x9FA5, 0x3042},
                                  {0x4E00, 0x1F600, 0x41, 0x10FFFD},
                                  {0x41, 0x110000, 0xD800, 0x4E00}};
  const module_api *m = GetParam();
  for (const auto &pattern : patterns) {
    for (const bool little : {false, true}) {
      constexpr size_t CHARS = 160;
      std::vector<uint32_t> chars;
      if (little) {
        chars.push_back(0xFEFF);
      }
      for (size_t i = 0; chars.size() < CHARS; ++i) {
        chars.push_back(pattern[i * 7 % 4]);
      }
      for (size_t at = little ? 1 : 0; at < CHARS; ++at) {
        std::vector<uint32_t> with_null = chars;
        with_null[at] = 0;
        bytes in(4 * CHARS);
        for (size_t i = 0; i < CHARS; ++i) {
          store_utf32(in.data() + 4 * i, with_null[i], little);
        }
        // The stream conversion of the text in front of the null.
        const bytes front(in.begin(), in.begin() + static_cast<long>(4 * at));
        icv_state *cd = m->open_attr(static_cast<int32_t>(REPLACE), nullptr);
        bytes want(8 * CHARS);
        char *ip =
            reinterpret_cast<char *>(const_cast<uint8_t *>(front.data()));
        char *op = reinterpret_cast<char *>(want.data());
        size_t il = front.size();
        size_t ol = want.size();
        const size_t want_r = m->iconv(cd, &ip, &il, &op, &ol);
        m->close(cd);
        ASSERT_EQ(il, 0u);
        want.resize(want.size() - ol);

        constexpr size_t WIDEST = 12 * 4 * CHARS;
        for (const size_t room :
             {want.size(), 2 * in.size(), WIDEST, SIZE_MAX}) {
          SCOPED_TRACE(testing::Message()
                       << m->label << " pattern " << pattern[1] << " little "
                       << little << " null at " << at << " room " << room);
          bytes out(std::min(room, WIDEST) + 8, CANARY);
          size_t inbytes = in.size();
          size_t outbytes = room;
          const size_t r =
              m->iconvstr(reinterpret_cast<const char *>(in.data()), &inbytes,
                          reinterpret_cast<char *>(out.data()), &outbytes,
                          static_cast<int32_t>(REPLACE));
          EXPECT_EQ(r, want_r);
          EXPECT_EQ(inbytes, in.size() - 4 * at);
          ASSERT_EQ(room - outbytes, want.size());
          EXPECT_EQ(to_hex(bytes(out.begin(),
                                 out.begin() + static_cast<long>(want.size()))),
                    to_hex(want));
          ASSERT_TRUE(std::all_of(out.begin() + static_cast<long>(want.size()),
                                  out.end(),
                                  [](unsigned char b) { return b == CANARY; }))
              << "wrote past the output it reports";
        }
      }
    }
  }
}

ICV_FOR_EVERY_MODULE_FILE(OneShotNull);
