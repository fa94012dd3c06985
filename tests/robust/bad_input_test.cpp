// What a host can hand every entry point besides well-formed calls: null
// handles and positions, zero counts, undefined codes and widths, and output
// rooms far larger than the buffer behind them ("room enough"). The module
// must bound every access by the counts, so a room of SIZE_MAX converts
// exactly what an exact room does, with the buffers ending at a guard page.

#include "guarded.h"
#include "icv_module_param.h"
#include "icv_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

using namespace icv_test;

namespace {

// A text longer than any block of a fast path: BMP, supplementary and
// edge characters, with `bad` (if nonzero) at every seventh place.
std::vector<uint32_t> long_text(uint32_t bad = 0) {
  static const uint32_t cycle[] = {0x41,   0xE9,     0x4E2D, 0x1F600,
                                   0xFFFD, 0x10FFFF, 0xFEFF, 0x10000};
  std::vector<uint32_t> t;
  for (size_t i = 0; i < 1500; ++i) {
    t.push_back(bad != 0 && i % 7 == 6 ? bad : cycle[i % 8]);
  }
  return t;
}

// A run of plain BMP characters whose blocks end at the end of the text
// (1440 characters: two blocks, then whole groups of eight or four), as the
// fast loops take them; `high` draws them from U+D800 up as well.
std::vector<uint32_t> bmp_run(bool high) {
  static const uint32_t low_cycle[] = {0x41, 0xE9, 0x4E2D, 0x3042};
  static const uint32_t high_cycle[] = {0x4E2D, 0xFF0C, 0xE000, 0xFFFD};
  std::vector<uint32_t> t;
  for (size_t i = 0; i < 1440; ++i) {
    t.push_back(high ? high_cycle[i % 4] : low_cycle[i % 4]);
  }
  return t;
}

struct input_case {
  const char *name;
  bytes input;
  uint32_t flags;
};

std::vector<input_case> input_cases() {
  const bytes escapes =
      cat({text("xIL--D8yNI--4a"), text("IL--G8"), text("IL--4")});
  bytes repeated_escapes;
  for (int i = 0; i < 60; ++i) {
    repeated_escapes = cat({repeated_escapes, escapes});
  }
  return {
      {"long text", text(long_text()), 0},
      {"plain BMP run", text(bmp_run(false)), 0},
      {"plain BMP run from U+D800 up", text(bmp_run(true)), 0},
      {"text in the other byte order",
       cat({text_hex("FFFE0000"), reverse_units(text(long_text()))}), 0},
      {"illegal replaced", text(long_text(0xD800)), ICV_FLAG_REPLACE_INVALID},
      {"illegal as hex escapes", text(long_text(0x110000)),
       ICV_FLAG_ILLEGAL_REPLACE_HEX},
      {"illegal discarded", text(long_text(0xFFFE)), ICV_FLAG_ILLEGAL_DISCARD},
      {"escapes restored", repeated_escapes,
       ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX},
      {"cut-short tail replaced", cat({text(long_text()), hex("00 00 00")}),
       ICV_FLAG_REPLACE_INVALID},
      {"null characters kept", text({0x41, 0, 0x1F600, 0, 0x42}),
       ICV_FLAG_IGNORE_NULL},
  };
}

// Rooms a caller may pass for an output area of `needed` bytes at `out`.
struct room_kind {
  const char *name;
  size_t (*room)(const unsigned char *out, size_t needed);
};

uintptr_t address(const unsigned char *p) {
  return reinterpret_cast<uintptr_t>(p);
}

const room_kind ROOMS[] = {
    {"exact", [](const unsigned char *, size_t n) { return n; }},
    {"SIZE_MAX", [](const unsigned char *, size_t) { return SIZE_MAX; }},
    {"SIZE_MAX - 1",
     [](const unsigned char *, size_t) { return SIZE_MAX - 1; }},
    {"PTRDIFF_MAX", [](const unsigned char *,
                       size_t) { return static_cast<size_t>(PTRDIFF_MAX); }},
    {"PTRDIFF_MAX + 1",
     [](const unsigned char *, size_t) {
       return static_cast<size_t>(PTRDIFF_MAX) + 1;
     }},
    {"end would be address 0",
     [](const unsigned char *p, size_t) { return size_t{0} - address(p); }},
    {"end would be address 1",
     [](const unsigned char *p, size_t) { return size_t{1} - address(p); }},
    {"end would be the top address",
     [](const unsigned char *p, size_t) { return SIZE_MAX - address(p); }},
};

using outcome = call_result;

std::string describe(const outcome &o) {
  return "result " + std::to_string(static_cast<long long>(o.result)) +
         " errno " + std::to_string(o.err) + " consumed " +
         std::to_string(o.consumed) + " written " + std::to_string(o.written);
}

enum class entry { stream, one_shot };

// One call of the stream or one-shot entry point over `in` (with `inleft`
// bytes) into `out` with `room`. Checks that the positions and counts agree.
outcome call(entry e, uint32_t flags, const unsigned char *in, size_t inleft,
             unsigned char *out, size_t room) {
  const module_api &m = mod();
  outcome o;
  size_t in_count = inleft;
  size_t out_count = room;
  errno = 0;
  if (e == entry::stream) {
    handle h(flags);
    char *inp = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
    char *outp = reinterpret_cast<char *>(out);
    o.result = m.iconv(h.get(), &inp, &in_count, &outp, &out_count);
    o.err = o.result == FAIL ? errno : 0;
    EXPECT_EQ(reinterpret_cast<unsigned char *>(inp), in + (inleft - in_count))
        << "input position and count disagree";
    EXPECT_EQ(reinterpret_cast<unsigned char *>(outp), out + (room - out_count))
        << "output position and room disagree";
  } else {
    o.result = m.iconvstr(reinterpret_cast<const char *>(in), &in_count,
                          reinterpret_cast<char *>(out), &out_count,
                          static_cast<int32_t>(flags));
    o.err = o.result == FAIL ? errno : 0;
  }
  o.consumed = inleft - in_count;
  o.written = room - out_count;
  if (o.written <= 1u << 20) {
    o.out.assign(out, out + o.written);
  }
  return o;
}

// The outcome with an ordinary heap buffer and a room that is its true size.
outcome reference(entry e, uint32_t flags, const bytes &in) {
  bytes out(in.size() * 12 + 64);
  return call(e, flags, in.data(), in.size(), out.data(), out.size());
}

} // namespace

// Each check runs on every module file of the module under test.
class HugeRoom : public module_test {};
class Portability : public module_test {};
class BadInput : public module_test {};

TEST_P(HugeRoom, ConvertsAsAnExactRoomAtGuardedEnds) {
  for (const input_case &c : input_cases()) {
    // Whole inputs, inputs cut one to seven bytes short, and short prefixes
    // (where the byte-order mark examination and the escape lookahead meet
    // the end of the input).
    std::vector<size_t> cuts;
    for (size_t k = 0; k <= 7 && k <= c.input.size(); ++k) {
      cuts.push_back(c.input.size() - k);
    }
    for (size_t k = 0; k <= 30 && k < c.input.size(); ++k) {
      cuts.push_back(k);
    }
    for (entry e : {entry::stream, entry::one_shot}) {
      for (size_t len : cuts) {
        const bytes in(c.input.begin(),
                       c.input.begin() + static_cast<long>(len));
        const outcome want = reference(e, c.flags, in);
        for (const room_kind &r : ROOMS) {
          SCOPED_TRACE(std::string(c.name) + ", " +
                       (e == entry::stream ? "stream" : "one-shot") +
                       ", length " + std::to_string(len) + ", room " + r.name);
          const guarded gin(in);
          const guarded gout(want.written);
          const size_t room = r.room(gout.data(), want.written);
          const outcome got =
              call(e, c.flags, gin.data(), len, gout.data(), room);
          ASSERT_EQ(got, want)
              << "got " << describe(got) << ", want " << describe(want);
        }
      }
    }
  }
}

namespace {

// UTF-16BE of `chars` by this test's own encoder; values the module refuses
// become U+FFFD.
bytes utf16be(const std::vector<uint32_t> &chars) {
  bytes out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<unsigned char>(u >> 8));
    out.push_back(static_cast<unsigned char>(u));
  };
  for (uint32_t c : chars) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
        c == 0xFFFF) {
      unit(0xFFFD);
    } else if (c > 0xFFFF) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

} // namespace

// Texts long enough for the block converter, in both byte orders (the one
// that is not the default after the mark that switches to it): on every host
// (big-endian ones included) the output is what an independent encoder
// gives.
TEST_P(Portability, LongTextsMatchAnIndependentEncoder) {
  for (bool le : {false, true}) {
    for (uint32_t bad : {0u, 0xD800u}) {
      SCOPED_TRACE(std::string(le ? "little" : "big") + "-endian, " +
                   (bad != 0 ? "with" : "without") + " illegal values");
      const std::vector<uint32_t> chars = long_text(bad);
      const bool other = le != default_le();
      const bytes in =
          cat({other ? text_hex("FFFE0000") : bytes{}, utf32(chars, le)});
      const uint32_t flags = bad != 0 ? ICV_FLAG_REPLACE_INVALID : 0;
      const size_t replaced = bad != 0 ? chars.size() / 7 : 0;
      for (entry e : {entry::stream, entry::one_shot}) {
        const outcome o = reference(e, flags, in);
        EXPECT_EQ(o.result, replaced);
        EXPECT_EQ(o.consumed, in.size());
        EXPECT_EQ(o.out, utf16be(chars));
      }
    }
  }
}

namespace {

// A big-endian UTF-32 reader for the restore helper, independent of the
// module's own.
int32_t test_getc(int32_t, const unsigned char **inptr, size_t inleft,
                  uint32_t *unit1, uint32_t *unit2) {
  *unit2 = 0;
  if (inleft < 4) {
    *unit1 = 0;
    errno = EINVAL;
    return ICV_GETC_SHORT;
  }
  const unsigned char *p = *inptr;
  *unit1 = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
           uint32_t{p[3]};
  return *unit1 > 0xFFFFu ? ICV_GETC_ILLEGAL : ICV_GETC_OK;
}

} // namespace

TEST_P(HugeRoom, RestoreHelpersWriteOneByteAtAGuardedEnd) {
  const module_api &m = mod();
  for (size_t room :
       {size_t{1}, SIZE_MAX, static_cast<size_t>(PTRDIFF_MAX) + 1}) {
    SCOPED_TRACE("room " + std::to_string(room));
    {
      const guarded in(utf32("IL--d8"));
      const guarded out(1);
      const unsigned char *ip = in.data();
      unsigned char *op = out.data();
      EXPECT_EQ(m.ucs_restore_hex(test_getc, &ip, in.size(), &op, room, 4, 0),
                1);
      EXPECT_EQ(out.data()[0], 0xD8);
      EXPECT_EQ(ip, in.data() + 24);
      EXPECT_EQ(op, out.data() + 1);
    }
    {
      const bytes esc = {'I', 'L', '-', '-', '4', 'a'};
      const guarded in(esc);
      const guarded out(1);
      const unsigned char *ip = in.data();
      unsigned char *op = out.data();
      EXPECT_EQ(m.restore_hex(&ip, in.size(), &op, room), 1);
      EXPECT_EQ(out.data()[0], 0x4A);
      EXPECT_EQ(ip, in.data() + 6);
      EXPECT_EQ(op, out.data() + 1);
    }
  }
}

TEST_P(BadInput, StreamNullHandleStoresNothing) {
  const module_api &m = mod();
  bytes in = hex("00 00 00 41");
  bytes out(8, CANARY);
  char *inp = reinterpret_cast<char *>(in.data());
  char *outp = reinterpret_cast<char *>(out.data());
  size_t inleft = in.size();
  size_t outleft = out.size();
  errno = 0;
  EXPECT_EQ(m.iconv(nullptr, &inp, &inleft, &outp, &outleft), FAIL);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(inp, reinterpret_cast<char *>(in.data()));
  EXPECT_EQ(inleft, in.size());
  EXPECT_EQ(outp, reinterpret_cast<char *>(out.data()));
  EXPECT_EQ(outleft, out.size());
  EXPECT_EQ(out, bytes(8, CANARY));

  // Not even the pointers are read.
  errno = 0;
  EXPECT_EQ(m.iconv(nullptr, nullptr, nullptr, nullptr, nullptr), FAIL);
  EXPECT_EQ(errno, EBADF);
}

TEST_P(BadInput, StreamResetNeedsNoOtherPointer) {
  const module_api &m = mod();
  handle h;
  // A text in the other byte order, then each form of reset: afterwards the
  // same bytes read in the default order again (and so are illegal).
  const bytes other_mark = text_hex("FFFE0000");
  const bytes other_a = reverse_units(text("A"));
  ASSERT_EQ(h.convert(cat({other_mark, other_a})).out, utf16("A"));
  char *null_position = nullptr;
  for (char **inbuf : {static_cast<char **>(nullptr), &null_position}) {
    ASSERT_EQ(h.convert(other_a).out, utf16("A"));
    EXPECT_EQ(m.iconv(h.get(), inbuf, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(h.convert(other_a).err, EILSEQ);
    h.reset();
    ASSERT_EQ(h.convert(cat({other_mark, other_a})).out, utf16("A"));
  }
}

TEST_P(BadInput, StreamZeroCounts) {
  const module_api &m = mod();
  handle h;
  bytes in = text_hex("FFFE0000 41000000");
  // No input and no room, with a null output position: nothing happens, and
  // the byte-order mark is still examined by the next call.
  char *inp = reinterpret_cast<char *>(in.data());
  size_t inleft = 0;
  char *outp = nullptr;
  size_t outleft = 0;
  EXPECT_EQ(m.iconv(h.get(), &inp, &inleft, &outp, &outleft), 0u);
  EXPECT_EQ(inp, reinterpret_cast<char *>(in.data()));
  EXPECT_EQ(outp, nullptr);
  EXPECT_EQ(inleft, 0u);
  EXPECT_EQ(outleft, 0u);

  // Input and no room: E2BIG before anything is written. The mark itself
  // needs no room and is consumed.
  inleft = in.size();
  errno = 0;
  EXPECT_EQ(m.iconv(h.get(), &inp, &inleft, &outp, &outleft), FAIL);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(inleft, 4u);
  EXPECT_EQ(outp, nullptr);
  EXPECT_EQ(h.convert(text_hex("41000000")).out, hex("00 41"));
}

TEST_P(BadInput, ControlRequests) {
  const module_api &m = mod();
  // A null handle is refused like the stream conversion refuses it.
  int32_t arg = 77;
  errno = 0;
  EXPECT_EQ(m.iconvctl(nullptr, ICV_CTL_GET_FLAGS, &arg), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(arg, 77);

  // Undefined codes at the extremes store nothing.
  handle h(0x12345);
  for (int32_t code : {0, 8, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1}) {
    SCOPED_TRACE("code " + std::to_string(code));
    arg = 77;
    errno = 0;
    EXPECT_EQ(m.iconvctl(h.get(), code, &arg), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(arg, 77);
    uint32_t word = 0x12345;
    errno = 0;
    EXPECT_EQ(m.flag_action(&word, code, &arg, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(word, 0x12345u);
    EXPECT_EQ(arg, 77);
  }
  EXPECT_EQ(m.iconvctl(h.get(), ICV_CTL_GET_FLAGS, &arg), 0);
  EXPECT_EQ(arg, 0x12345);
}

TEST_P(BadInput, CloseNullHandle) {
  errno = 0;
  mod().close(nullptr);
  EXPECT_EQ(errno, EBADF);
}

TEST_P(BadInput, OpenTakesAnyFlagsAndReserved) {
  const module_api &m = mod();
  int dummy = 0;
  for (int32_t flags : {INT32_MIN, -1, INT32_MAX}) {
    icv_state *cd = m.open_attr(flags, &dummy);
    ASSERT_NE(cd, ICV_BAD_HANDLE);
    int32_t arg = 0;
    EXPECT_EQ(m.iconvctl(cd, ICV_CTL_GET_FLAGS, &arg), 0);
    EXPECT_EQ(arg, flags);
    m.close(cd);
  }
}

TEST_P(BadInput, OneShotEmptyInputWithNullBuffers) {
  const module_api &m = mod();
  for (int32_t width = 1; width <= 4; ++width) {
    for (int32_t flags = 0; flags <= 3; ++flags) {
      SCOPED_TRACE("width " + std::to_string(width) + " flags " +
                   std::to_string(flags));
      size_t inleft = 0;
      size_t outleft = 0;
      errno = 0;
      EXPECT_EQ(m.ciconvstr(nullptr, &inleft, nullptr, &outleft, flags, width),
                0u);
      EXPECT_EQ(inleft, 0u);
      EXPECT_EQ(outleft, 0u);
      if (width == 4) {
        EXPECT_EQ(m.iconvstr(nullptr, &inleft, nullptr, &outleft, flags), 0u);
      }
    }
  }
}

TEST_P(BadInput, OneShotNoRoom) {
  const module_api &m = mod();
  const bytes in = text("AB");
  size_t inleft = in.size();
  size_t outleft = 0;
  errno = 0;
  EXPECT_EQ(m.iconvstr(reinterpret_cast<const char *>(in.data()), &inleft,
                       nullptr, &outleft, 0),
            FAIL);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(inleft, in.size());
  EXPECT_EQ(outleft, 0u);
}

TEST_P(BadInput, OneShotUndefinedNullWidth) {
  const module_api &m = mod();
  const bytes in = text("A");
  for (int32_t width : {0, 5, 8, -1, -4, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE("width " + std::to_string(width));
    bytes out(4, CANARY);
    size_t inleft = in.size();
    size_t outleft = out.size();
    errno = 0;
    EXPECT_EQ(m.ciconvstr(reinterpret_cast<const char *>(in.data()), &inleft,
                          reinterpret_cast<char *>(out.data()), &outleft, 0,
                          width),
              FAIL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(inleft, in.size());
    EXPECT_EQ(outleft, out.size());
    EXPECT_EQ(out, bytes(4, CANARY));
  }
}

TEST_P(BadInput, RestoreHelpers) {
  const module_api &m = mod();
  // Nothing to read: no access through the positions at all.
  const unsigned char *ip = nullptr;
  unsigned char *op = nullptr;
  EXPECT_EQ(m.restore_hex(&ip, 0, &op, 0), 0);
  EXPECT_EQ(m.ucs_restore_hex(test_getc, &ip, 0, &op, 0, 4, 0), 0);
  EXPECT_EQ(ip, nullptr);
  EXPECT_EQ(op, nullptr);

  // Undefined unit sizes.
  const bytes esc = utf32("IL--41");
  for (int32_t unit : {0, 5, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE("unit size " + std::to_string(unit));
    ip = esc.data();
    unsigned char byte = 0;
    op = &byte;
    errno = 0;
    EXPECT_EQ(m.ucs_restore_hex(test_getc, &ip, esc.size(), &op, 1, unit, 0),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ip, esc.data());
    EXPECT_EQ(op, &byte);
  }

  // No room: E2BIG, positions unchanged.
  ip = esc.data();
  op = nullptr;
  errno = 0;
  EXPECT_EQ(m.ucs_restore_hex(test_getc, &ip, esc.size(), &op, 0, 4, 0), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(ip, esc.data());
  EXPECT_EQ(op, nullptr);
}

ICV_FOR_EVERY_MODULE_FILE(HugeRoom);
ICV_FOR_EVERY_MODULE_FILE(Portability);
ICV_FOR_EVERY_MODULE_FILE(BadInput);
