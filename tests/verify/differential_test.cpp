// Differential tests: random texts, flags and call schedules run on every
// module file (the shipped one, the twins of the narrower kernel families,
// the scalar-only twin), each compared with the model after every call.
// Deterministic by seed; a failure prints the seed and a minimized reproducer.

#include "modules.h"
#include "textgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

namespace {

using namespace icv_verify;

class differential : public module_test {};

TEST_P(differential, stream_schedules_agree_with_model) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(200000, 0x5EED0001);
  size_t calls = 0;
  for (auto [case_seed, r] : all) {
    schedule_case c = random_case(r);
    c.text = in_order_of(m, std::move(c.text));
    if (!run_case(m, c).ok) {
      FAIL() << "seed " << case_seed << "\n" << report(m, c);
    }
    calls += c.ops.size();
  }
  std::printf("%ld random schedules, %zu calls, compared\n", all.count(),
              calls);
}

TEST_P(differential, one_shot_agrees_with_model_at_every_width) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(50000, 0x5EED0002);
  for (auto [case_seed, r] : all) {
    bytes text = in_order_of(
        m, r.percent(30) ? short_text(r) : random_text(r, r.range(1, 300)));
    // Null characters of every width, aligned or not.
    for (uint32_t k = r.below(4); k > 0 && !text.empty(); --k) {
      const size_t at = r.below(static_cast<uint32_t>(text.size()));
      const size_t len = std::min<size_t>(r.range(1, 8), text.size() - at);
      std::fill_n(text.begin() + static_cast<long>(at), len, 0);
    }
    int32_t flags = static_cast<int32_t>(random_flags(r));
    if (r.percent(20)) {
      flags = static_cast<int32_t>(r.next());
    }
    // Rooms past the exact fit too, where a kernel rather than the scalar
    // step meets the null.
    const size_t full = text.size() * 12 + 8;
    const size_t room = r.percent(20)   ? SIZE_MAX
                        : r.percent(60) ? full
                                        : r.below(static_cast<uint32_t>(full));
    const size_t offset = r.below(64);
    for (int32_t width = 0; width <= 5; ++width) {
      const std::string what =
          check_oneshot(m, text, room, flags, width, offset);
      ASSERT_EQ(what, "") << "seed " << case_seed;
    }
  }
  std::printf("%ld random one-shot texts compared at 6 widths\n", all.count());
}

TEST_P(differential, restore_helpers_agree_with_model) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(200000, 0x5EED0003);
  for (auto [case_seed, r] : all) {
    const int32_t order = r.percent(50) ? 1 : 0;
    const int32_t unit = r.pick({1, 2, 3, 4, 4, 4, 0, -1, 5});
    const int width = r.percent(80) && unit >= 1 && unit <= 4
                          ? unit
                          : static_cast<int>(r.range(1, 4));
    bytes text;
    const uint32_t w = static_cast<uint32_t>(width);
    // A marker and two digit characters at the reader's width, or noise.
    for (uint32_t k = 0; k < r.range(0, 7); ++k) {
      uint32_t ch =
          k < 4 ? static_cast<unsigned char>("IL--"[k]) : digit_char(r);
      if (r.percent(5)) {
        ch = static_cast<uint32_t>(r.next());
      }
      for (uint32_t b = 0; b < w; ++b) {
        const uint32_t shift = 8 * (order != 0 ? b : w - 1 - b);
        text.push_back(static_cast<unsigned char>(ch >> shift));
      }
    }
    for (uint32_t k = r.below(3); k > 0; --k) {
      text.push_back(static_cast<unsigned char>(r.below(256)));
    }
    const size_t outleft = r.below(3);
    const std::string what =
        unit == 0 ? check_restore(m, text, outleft, 0, 1, 0)
                  : check_restore(m, text, outleft, unit, width, order);
    ASSERT_EQ(what, "") << "seed " << case_seed;
    // The one-byte helper on the same bytes.
    ASSERT_EQ(check_restore(m, text, outleft, 0, 1, 0), "");
  }
  std::printf("%ld random restore calls compared\n", all.count());
}

TEST_P(differential,
       control_requests_agree_with_model_under_any_capability_word) {
  const module_api &m = *GetParam();
  const long n = cases(200000);
  rng r(seed(0x5EED0004));
  for (long i = 0; i < n; ++i) {
    const uint32_t capword = r.percent(50) ? static_cast<uint32_t>(r.below(4))
                                           : static_cast<uint32_t>(r.next());
    const int32_t request = r.percent(85) ? static_cast<int32_t>(r.range(0, 8))
                                          : static_cast<int32_t>(r.next());
    const uint32_t flags =
        r.percent(50) ? random_flags(r) : static_cast<uint32_t>(r.next());
    const int32_t arg =
        r.percent(50) ? static_cast<int32_t>(random_flags(r))
                      : r.pick({0, 1, -1, static_cast<int32_t>(r.next())});
    uint32_t f_m = flags;
    uint32_t f_r = flags;
    int32_t a_m = arg;
    int32_t a_r = arg;
    errno = 0;
    const int32_t rm = m.flag_action(&f_m, request, &a_m, capword);
    const int em = errno;
    errno = 0;
    const int32_t rr = icv_model::flag_action(&f_r, request, &a_r, capword);
    const int er = errno;
    ASSERT_TRUE(rm == rr && (rr == 0 || em == er) && f_m == f_r && a_m == a_r)
        << "request " << request << " capword 0x" << std::hex << capword
        << " flags 0x" << flags << " arg 0x" << arg << ": module " << std::dec
        << rm << " errno " << em << " flags 0x" << std::hex << f_m << " arg 0x"
        << a_m << ", model " << std::dec << rr << " errno " << er << " flags 0x"
        << std::hex << f_r << " arg 0x" << a_r;
  }
}

// At null widths other than the module's own, the one-shot conversion
// searches and converts its text a piece at a time; at its own, the
// conversion itself stops at the null. Long texts whose null, first failure
// or room shortage fall near or beyond the end of the first pieces must give
// what one pass over the whole text gives.
TEST_P(differential, one_shot_of_long_texts_agrees_with_model) {
  const module_api &m = *GetParam();
  const seeded_cases<> all(60, 0x5EED0005);
  constexpr size_t piece = 24 * 1024;
  for (auto [case_seed, r] : all) {
    bytes text = random_text(r, r.range(6 * 1024, 20 * 1024));
    // A null of up to four bytes within a few bytes of a piece's end.
    if (r.percent(60)) {
      const size_t pieces = text.size() / piece;
      const size_t end = piece * r.range(1, static_cast<uint32_t>(pieces));
      const size_t at =
          std::min(end - r.below(8) + r.below(8), text.size() - 1);
      const size_t len = std::min<size_t>(r.range(1, 4), text.size() - at);
      std::fill_n(text.begin() + static_cast<long>(at), len, 0);
    }
    // Mostly replacing, so that illegal characters do not end the text
    // before its later pieces.
    uint32_t flags = random_flags(r);
    if (r.percent(70)) {
      flags |= ICV_FLAG_REPLACE_INVALID;
    }
    const size_t full = text.size() * 12 + 8;
    const size_t room = r.percent(20) ? SIZE_MAX
                        : r.percent(50)
                            ? full
                            : r.range(piece / 2, static_cast<uint32_t>(full));
    for (int32_t width = 0; width <= 4; ++width) {
      const std::string what =
          check_oneshot(m, text, room, static_cast<int32_t>(flags), width, 0);
      ASSERT_EQ(what, "") << "seed " << case_seed << " width " << width;
    }
  }
}

// A text whose output outgrows the caches goes out with other stores from a
// 32-byte boundary of the room on. Each such text, with the room starting at
// either side of that boundary or between, and with an illegal value deep in
// it or none, must convert exactly as a short one does.
TEST_P(differential, texts_longer_than_the_caches_convert_exactly) {
  const module_api &m = *GetParam();
  constexpr size_t CHARS = 10u << 20; // 40 MiB of input, 20 MiB of output
  rng r(seed(0x5EED0006));
  bytes text(4 * CHARS);
  bytes expected(2 * CHARS);
  for (size_t i = 0; i < CHARS; ++i) {
    const uint32_t c =
        r.percent(90) ? r.range(0x4E00, 0x9FFF) : r.range(0xE000, 0xFFFD);
    text[4 * i + 2] = static_cast<unsigned char>(c >> 8);
    text[4 * i + 3] = static_cast<unsigned char>(c);
    expected[2 * i] = static_cast<unsigned char>(c >> 8);
    expected[2 * i + 1] = static_cast<unsigned char>(c);
  }
  text = in_order_of(m, std::move(text));
  // The room, 64 bytes more than the output, at a 64-byte boundary.
  bytes area(2 * CHARS + 128);
  unsigned char *const base =
      area.data() + (64 - reinterpret_cast<uintptr_t>(area.data()) % 64);
  struct illegal {
    size_t at;      // the character that holds it, or CHARS for none
    uint32_t value; // as the big-endian module reads it
  };
  const auto convert = [&](illegal bad, size_t offset) {
    unsigned char *const raw = text.data() + 4 * std::min(bad.at, CHARS - 1);
    unsigned char kept[4];
    std::copy_n(raw, 4, kept);
    for (int b = 0; bad.at != CHARS && b < 4; ++b) {
      const int shift = m.little_endian ? 8 * b : 24 - 8 * b;
      raw[b] = static_cast<unsigned char>(bad.value >> shift);
    }
    icv_state *h = m.open();
    char *inp = reinterpret_cast<char *>(text.data());
    size_t inleft = text.size();
    char *outp = reinterpret_cast<char *>(base + offset);
    size_t outleft = 2 * CHARS;
    errno = 0;
    const size_t rc = m.iconv(h, &inp, &inleft, &outp, &outleft);
    const int e = errno;
    m.close(h);
    std::copy_n(kept, 4, raw);
    const std::string where = "room at offset " + std::to_string(offset) +
                              ", illegal value at character " +
                              std::to_string(bad.at);
    if (bad.at == CHARS) {
      EXPECT_EQ(rc, 0u) << where;
    } else {
      EXPECT_EQ(rc, static_cast<size_t>(-1)) << where;
      EXPECT_EQ(e, EILSEQ) << where;
    }
    const size_t done = bad.at;
    ASSERT_EQ(inleft, 4 * (CHARS - done)) << where;
    ASSERT_EQ(outleft, 2 * (CHARS - done)) << where;
    ASSERT_TRUE(std::equal(expected.begin(),
                           expected.begin() + static_cast<long>(2 * done),
                           base + offset))
        << where;
  };
  // Offsets of the room from a 64-byte boundary, and illegal values; the
  // first pairs first where the checks run at a small scale.
  const illegal none{CHARS, 0};
  const illegal surrogate{CHARS - 9 * 4096 - 5, 0xD800};
  const illegal upper_half{CHARS / 2 + 17, 0x01000000};
  const std::pair<illegal, size_t> runs[] = {
      {upper_half, 16}, {none, 0},       {surrogate, 48}, {none, 16},
      {surrogate, 0},   {upper_half, 2}, {none, 2},       {surrogate, 16},
      {upper_half, 0},  {none, 48},      {surrogate, 2},  {upper_half, 48}};
  const long n = std::min<long>(cases(std::size(runs)), std::size(runs));
  for (long i = 0; i < n; ++i) {
    convert(runs[i].first, runs[i].second);
  }
}

ICV_FOR_EVERY_MODULE_FILE(differential);

} // namespace
