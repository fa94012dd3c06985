// glibc's iconv(3) converting through the bridge, as any program does.
#include "bridge_support.h"

#include "icv_scale.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace bridge_test;
using icv_test::hex;
using icv_test::to_hex;
// The random schedules draw from the 64-bit Mersenne Twister.
using schedule_rng = icv_test::basic_rng<std::mt19937_64>;

TEST(Iconv3, OpensTheBridgeConversion) {
  cd d(TO, FROM);
  ASSERT_TRUE(d.ok()) << "GCONV_PATH=" << ICV_BRIDGE_DIR << ": "
                      << std::strerror(errno);
  const call c = iconv_once(d.get(), hex("00 00 00 41 00 01 F6 00"), 64);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(to_hex(c.out), "00 41 D8 3D DE 00");
}

// Every text, cut into pieces of every awkward size and drained through
// small output buffers, gives exactly the module's own output.
TEST(Iconv3, PiecesAndSmallBuffersLoseNothing) {
  for (const text &t : texts()) {
    const bytes want = reference(t.data);
    for (size_t piece : {1u, 2u, 3u, 5u, 7u, 4096u, 1u << 20}) {
      for (size_t room : {4u, 5u, 7u, 64u, 1u << 16}) {
        SCOPED_TRACE(std::string(t.name) + " piece " + std::to_string(piece) +
                     " room " + std::to_string(room));
        cd d(TO, FROM);
        ASSERT_TRUE(d.ok());
        const fed f = feed(d.get(), t.data, piece, room);
        EXPECT_EQ(f.err, 0);
        EXPECT_TRUE(f.out == want) << to_hex(f.out).substr(0, 120);
      }
    }
  }
}

// A piece that ends inside a character reports EINVAL, consumes up to the
// character and keeps the byte order for the rest, which arrives later.
TEST(Iconv3, CharacterSplitAcrossCallsIsCarried) {
  struct tc {
    const char *name;
    bytes first, rest, want;
  } cases[] = {
      {"unmarked", hex("00 00 00 41 00 01"), hex("F6 00 00 00 00 42"),
       hex("00 41 D8 3D DE 00 00 42")},
      {"be-mark", hex("00 00 FE FF 00 00"), hex("00 41 00 00 00 42"),
       hex("00 41 00 42")},
      {"le-mark", hex("FF FE 00 00 41 00 00"), hex("00 00 F6 01 00"),
       hex("00 41 D8 3D DE 00")},
      {"mark-itself", hex("FF FE"), hex("00 00 41 00 00 00"), hex("00 41")},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    cd d(TO, FROM);
    ASSERT_TRUE(d.ok());
    const call a = iconv_once(d.get(), c.first, 64);
    EXPECT_EQ(a.result, static_cast<size_t>(-1));
    EXPECT_EQ(a.err, EINVAL);
    const size_t carried = c.first.size() - a.consumed;
    EXPECT_EQ(carried, c.first.size() % 4 == 0 ? 4u : c.first.size() % 4);
    bytes rest(c.first.end() - static_cast<long>(carried), c.first.end());
    rest.insert(rest.end(), c.rest.begin(), c.rest.end());
    const call b = iconv_once(d.get(), rest, 64);
    EXPECT_EQ(b.result, 0u);
    EXPECT_EQ(to_hex(icv_test::cat({a.out, b.out})), to_hex(c.want));
  }
}

// Both kinds of reset make the next data be examined for a byte-order mark
// again: after a little-endian text, unmarked data reads big-endian.
TEST(Iconv3, BothResetsRearmTheMarkExamination) {
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind == 1 ? "reset with output" : "reset without output");
    cd d(TO, FROM);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(
        to_hex(iconv_once(d.get(), hex("FF FE 00 00 41 00 00 00"), 8).out),
        "00 41");
    EXPECT_EQ(to_hex(iconv_once(d.get(), hex("42 00 00 00"), 8).out), "00 42");
    char buf[8];
    char *op = buf;
    size_t ol = sizeof buf;
    const size_t r = kind == 1
                         ? iconv(d.get(), nullptr, nullptr, &op, &ol)
                         : iconv(d.get(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(ol, sizeof buf);
    const call be = iconv_once(d.get(), hex("00 00 00 43 43 00 00 00"), 8);
    EXPECT_EQ(to_hex(be.out), "00 43");
    EXPECT_EQ(be.err, EILSEQ); // 43 00 00 00 is above U+10FFFF big-endian
    EXPECT_EQ(be.consumed, 4u);
    iconv(d.get(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(
        to_hex(iconv_once(d.get(), hex("FF FE 00 00 44 00 00 00"), 8).out),
        "00 44");
  }
}

// Texts with illegal values in them: //IGNORE gives the module's discard
// output whatever the pieces.
TEST(Iconv3, IgnoreSkipsIllegalCharactersInPieces) {
  const bytes in = hex("00 00 00 41 00 00 D8 00 00 00 00 42 00 11 00 00"
                       "00 00 FF FE 00 01 F6 00 00 00 DF FF 00 00 00 43");
  const bytes want = reference(in, ICV_FLAG_ILLEGAL_DISCARD);
  EXPECT_EQ(to_hex(want), "00 41 00 42 D8 3D DE 00 00 43");
  for (size_t piece : {1u, 3u, 4u, 6u, 8u, 64u}) {
    for (size_t room : {4u, 6u, 64u}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " room " +
                   std::to_string(room));
      cd d("UTF-16BE//IGNORE", FROM);
      ASSERT_TRUE(d.ok());
      const fed f = feed(d.get(), in, piece, room, true);
      EXPECT_EQ(f.err, 0);
      EXPECT_EQ(to_hex(f.out), to_hex(want));
    }
  }
}

// Where the bridge and glibc's own UTF-32BE or UTF-32LE module must agree
// (texts without byte-order marks, U+FFFE or U+FFFF), every call ends alike:
// result, errno, bytes consumed and written, output.
TEST(Iconv3, FailuresMatchGlibcsOwnModule) {
  struct tc {
    const char *name;
    bytes in;
    size_t room;
    bool ignore;
  } cases[] = {
      {"plain", hex("00 00 00 41 00 01 F6 00"), 64, false},
      {"surrogate", hex("00 00 00 41 00 00 D8 00 00 00 00 42"), 64, false},
      {"above-max", hex("00 00 00 41 00 11 00 00"), 64, false},
      {"incomplete", hex("00 00 00 41 00 00"), 64, false},
      {"one-byte", hex("00"), 64, false},
      {"pair-no-room", hex("00 00 00 41 00 01 F6 00"), 5, false},
      {"no-room", hex("00 00 00 41"), 1, false},
      {"ignore", hex("00 00 00 41 00 00 D8 00 00 00 00 42"), 64, true},
      {"ignore-all", hex("00 00 DC 00 00 11 00 00"), 64, true},
      {"full-then-ignore", hex("00 00 00 41 00 00 D8 00 00 00 00 42"), 2, true},
      {"ignore-incomplete", hex("00 00 D8 00 00 00 00 41 00 00"), 64, true},
  };
  for (const glibc_twin &t : GLIBC_TWINS) {
    for (const tc &c : cases) {
      SCOPED_TRACE(std::string(t.ours) + " " + c.name);
      const bytes in = in_order(t, c.in);
      const char *to = c.ignore ? "UTF-16BE//IGNORE" : TO;
      cd ours(to, t.ours), glibc(to, t.glibc);
      ASSERT_TRUE(ours.ok() && glibc.ok());
      const call a = iconv_once(ours.get(), in, c.room);
      const call b = iconv_once(glibc.get(), in, c.room);
      EXPECT_EQ(a.result, b.result);
      EXPECT_EQ(a.err, b.err);
      EXPECT_EQ(a.consumed, b.consumed);
      EXPECT_EQ(to_hex(a.out), to_hex(b.out));
      // The caller going on after the failure sees the same again.
      if (a.err != 0 && a.consumed < in.size()) {
        const bytes rest(in.begin() + static_cast<long>(a.consumed), in.end());
        EXPECT_TRUE(iconv_once(ours.get(), rest, 64) ==
                    iconv_once(glibc.get(), rest, 64));
      }
    }
  }
}

// Descriptors of the same conversion share glibc's step: each keeps its own
// byte order.
TEST(Iconv3, InterleavedDescriptorsKeepTheirOwnState) {
  const std::vector<text> all = texts();
  const bytes &le = all[3].data, &be = all[2].data, &plain = all[1].data;
  cd a(TO, FROM), b(TO, FROM), c(TO, FROM);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  bytes out[3];
  const bytes *in[3] = {&le, &be, &plain};
  iconv_t d[3] = {a.get(), b.get(), c.get()};
  for (size_t at = 0; at < le.size() || at < be.size(); at += 8) {
    for (int k = 0; k < 3; ++k) {
      if (at < in[k]->size()) {
        const bytes piece(in[k]->begin() + static_cast<long>(at),
                          in[k]->begin() + static_cast<long>(std::min(
                                               at + 8, in[k]->size())));
        const call r = iconv_once(d[k], piece, 64);
        EXPECT_EQ(r.err, 0);
        out[k].insert(out[k].end(), r.out.begin(), r.out.end());
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(to_hex(out[k]), to_hex(reference(*in[k])));
  }
}

TEST(Iconv3, ThreadsEachOnTheirOwnDescriptor) {
  const std::vector<text> all = texts();
  // glibc sets the shared step up under a lock of its own, which
  // ThreadSanitizer cannot see; a descriptor held open here keeps that set-up
  // before the threads, which then share the step as usual.
  cd keep(TO, FROM);
  ASSERT_TRUE(keep.ok());
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (size_t n = 0; n < bad.size(); ++n) {
    threads.emplace_back([&, n] {
      const text &t = all[n % all.size()];
      const bytes want = reference(t.data);
      for (int round = 0; round < 20; ++round) {
        cd d(TO, FROM);
        const fed f = feed(d.get(), t.data, 4 + n, 64 + n);
        bad[n] += (!d.ok() || f.err != 0 || f.out != want) ? 1 : 0;
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  for (size_t n = 0; n < bad.size(); ++n) {
    EXPECT_EQ(bad[n], 0) << "thread " << n;
  }
}

// Targets that would put the bridge in the middle of a chain (glibc going on
// from UTF-16BE to the target) are unsupported conversions: iconv_open
// fails with EINVAL, as for a conversion glibc does not know.
TEST(Iconv3, ChainThroughTheBridgeFailsCleanly) {
  for (const char *to : {"UTF-8", "UTF-16LE", "UTF-16", "UTF-32BE//IGNORE"}) {
    SCOPED_TRACE(to);
    errno = 0;
    const iconv_t d = iconv_open(to, FROM);
    EXPECT_EQ(d, reinterpret_cast<iconv_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    if (d != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(d);
    }
  }
}

// glibc's own conversions are untouched by the bridge's list.
TEST(Iconv3, GlibcsOwnConversionsUnchanged) {
  struct tc {
    const char *from, *to;
    bytes in, want;
  } cases[] = {
      {"UTF-32BE", TO, hex("00 00 FE FF 00 01 F6 00 00 00 FF FE"),
       hex("FE FF D8 3D DE 00 FF FE")},
      {"UTF-32", TO, hex("FF FE 00 00 41 00 00 00"), hex("00 41")},
      {"UTF-8", TO, hex("41 C3 BC F0 9F 98 80"),
       hex("00 41 00 FC D8 3D DE 00")},
      {"UTF-16BE", "UTF-32BE", hex("D8 3D DE 00"), hex("00 01 F6 00")},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    cd d(c.to, c.from);
    ASSERT_TRUE(d.ok());
    const call r = iconv_once(d.get(), c.in, 64);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(to_hex(r.out), to_hex(c.want));
  }
}

// ---- //IGNORE call by call, against glibc's own UTF-32BE and UTF-32LE ------

constexpr const char *TO_IGNORE = "UTF-16BE//IGNORE";

// One call of a schedule: bytes the caller appends to what it still holds,
// and the output room it offers.
struct turn {
  bytes more;
  size_t room;
};

// A named schedule and the transcript it should give.
struct scripted {
  const char *name;
  std::vector<turn> turns;
  const char *want;
};

// The turns with their bytes, written big-endian, in the byte order of `t`:
// the whole schedule's input is mirrored, so that a character the turns split
// is split at the same place.
std::vector<turn> in_order(const glibc_twin &t, std::vector<turn> turns) {
  bytes all;
  for (const turn &u : turns) {
    all.insert(all.end(), u.more.begin(), u.more.end());
  }
  all = in_order(t, all);
  size_t at = 0;
  for (turn &u : turns) {
    std::copy_n(all.begin() + static_cast<long>(at), u.more.size(),
                u.more.begin());
    at += u.more.size();
  }
  return turns;
}

// What d did on each turn: the caller keeps the input a call left and adds
// the turn's bytes to it.
std::vector<call> play(iconv_t d, const std::vector<turn> &turns) {
  std::vector<call> calls;
  bytes held;
  for (const turn &t : turns) {
    held.insert(held.end(), t.more.begin(), t.more.end());
    calls.push_back(iconv_once(d, held, t.room));
    held.erase(held.begin(),
               held.begin() + static_cast<long>(calls.back().consumed));
  }
  return calls;
}

// "E2BIG, 8 left, 00 41": the result or errno, the input bytes the call left
// and its output.
std::string outcome(const call &c, size_t given) {
  std::string r = c.err == E2BIG    ? "E2BIG"
                  : c.err == EILSEQ ? "EILSEQ"
                  : c.err == EINVAL ? "EINVAL"
                  : c.err != 0      ? std::strerror(c.err)
                                    : std::to_string(c.result);
  return r + ", " + std::to_string(given - c.consumed) + " left, " +
         (c.out.empty() ? "-" : to_hex(c.out));
}

std::string transcript(const std::vector<call> &calls,
                       const std::vector<turn> &turns) {
  std::string s;
  size_t held = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    held += turns[i].more.size();
    s += (i == 0 ? "" : " | ") + outcome(calls[i], held);
    held -= calls[i].consumed;
  }
  return s;
}

// Plays each case under //IGNORE through the bridge and through glibc's own
// converter, for each module's conversion with the case's input in its byte
// order, and hands the calls of both to `check`.
template <size_t N, typename Check>
void play_on_twins(const scripted (&cases)[N], Check check) {
  for (const glibc_twin &t : GLIBC_TWINS) {
    for (const scripted &c : cases) {
      SCOPED_TRACE(std::string(t.ours) + " " + c.name);
      const std::vector<turn> turns = in_order(t, c.turns);
      cd ours(TO_IGNORE, t.ours), glibc(TO_IGNORE, t.glibc);
      ASSERT_TRUE(ours.ok() && glibc.ok());
      check(t, c, turns, play(ours.get(), turns), play(glibc.get(), turns));
    }
  }
}

// Under //IGNORE an illegal character is skipped, and reported, by the call
// that converts past it; a call whose output fills before the next character
// leaves it to the next call. glibc's own module gives the same calls.
TEST(Iconv3, IgnoreReportsTheSkipInTheCallThatMakesIt) {
  const bytes a = hex("00 00 00 41"), b = hex("00 00 00 42"),
              hi = hex("00 00 D8 00"), lo = hex("00 00 DF FF"),
              big = hex("00 11 00 00"), pair = hex("00 01 F6 00");
  const bytes ahb = icv_test::cat({a, hi, b});
  const scripted cases[] = {
      {"room 0",
       {{ahb, 0}, {{}, 2}, {{}, 2}},
       "E2BIG, 12 left, - | E2BIG, 8 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"room 1",
       {{ahb, 1}, {{}, 2}, {{}, 2}},
       "E2BIG, 12 left, - | E2BIG, 8 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"room 2",
       {{ahb, 2}, {{}, 2}},
       "E2BIG, 8 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"room 3",
       {{ahb, 3}, {{}, 3}},
       "E2BIG, 8 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"room 4", {{ahb, 4}}, "EILSEQ, 0 left, 00 41 00 42"},
      {"two in a row",
       {{icv_test::cat({a, hi, lo, b}), 2}, {{}, 2}},
       "E2BIG, 12 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"before a pair",
       {{icv_test::cat({a, big, pair}), 2}, {{}, 3}, {{}, 4}},
       "E2BIG, 8 left, 00 41 | E2BIG, 8 left, - | EILSEQ, 0 left, D8 3D DE 00"},
      {"at the end", {{icv_test::cat({a, hi}), 2}}, "EILSEQ, 0 left, 00 41"},
      {"at the end after a full call",
       {{icv_test::cat({a, b, lo}), 2}, {{}, 2}},
       "E2BIG, 8 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"before a cut-short character",
       {{icv_test::cat({a, hi, b, hex("00 00")}), 2}, {hex("00 42"), 4}},
       "E2BIG, 10 left, 00 41 | EILSEQ, 0 left, 00 42 00 42"},
  };
  play_on_twins(cases, [](const glibc_twin &t, const scripted &c,
                          const std::vector<turn> &turns,
                          const std::vector<call> &o,
                          const std::vector<call> &g) {
    EXPECT_EQ(transcript(o, turns), c.want);
    EXPECT_EQ(transcript(g, turns), c.want) << "glibc's own " << t.glibc;
  });
}

// A call that converts past an illegal character but then stops for full
// output or a cut-short character cannot report the skip (glibc's own module
// loses it there), nor can a long text's early skip in glibc, which reports
// only what its last internal round skipped. The bridge reports every skip
// with the next call that converts all its input; what each call consumes
// and writes stays glibc's.
TEST(Iconv3, IgnoreReportsASkipLaterRatherThanNever) {
  bytes longer = hex("00 00 DC 00");
  for (int i = 0; i < 9000; ++i) {
    longer.insert(longer.end(),
                  {0, 0, 0, static_cast<unsigned char>(0x61 + i % 26)});
  }
  const bytes a = hex("00 00 00 41"), b = hex("00 00 00 42"),
              hi = hex("00 00 D8 00");
  const scripted cases[] = {
      {"full output",
       {{icv_test::cat({hi, a, b}), 2}, {{}, 2}, {{}, 2}},
       "E2BIG, 4 left, 00 41 | EILSEQ, 0 left, 00 42 | 0, 0 left, -"},
      {"full output, then full again",
       {{icv_test::cat({hi, a, b, a}), 2}, {{}, 2}, {{}, 2}},
       "E2BIG, 8 left, 00 41 | E2BIG, 4 left, 00 42 | EILSEQ, 0 left, 00 41"},
      {"cut-short character",
       {{icv_test::cat({hi, a, hex("00 00")}), 64}, {hex("00 42"), 64}},
       "EINVAL, 2 left, 00 41 | EILSEQ, 0 left, 00 42"},
      {"long text", {{longer, 1 << 16}}, nullptr},
  };
  play_on_twins(cases,
                [](const glibc_twin &, const scripted &c,
                   const std::vector<turn> &turns, const std::vector<call> &o,
                   const std::vector<call> &g) {
                  if (c.want != nullptr) {
                    EXPECT_EQ(transcript(o, turns), c.want);
                  } else {
                    EXPECT_EQ(o.back().err, EILSEQ);
                    EXPECT_EQ(o.back().written, 2 * 9000u);
                  }
                  for (size_t i = 0; i < o.size() && i < g.size(); ++i) {
                    EXPECT_EQ(o[i].consumed, g[i].consumed) << "call " << i;
                    EXPECT_TRUE(o[i].out == g[i].out) << "call " << i;
                  }
                });
}

// A byte-order mark stays read when the output fills after a skip that
// follows it: the input goes back only to the end of the mark.
TEST(Iconv3, IgnoreFullOutputAfterAMarkKeepsTheMark) {
  const std::vector<turn> turns = {
      {hex("FF FE 00 00 00 D8 00 00 41 00 00 00"), 0}, {{}, 2}};
  cd d(TO_IGNORE, FROM);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(transcript(play(d.get(), turns), turns),
            "E2BIG, 8 left, - | EILSEQ, 0 left, 00 41");
}

// A random text for the differential below: BMP and supplementary characters
// and illegal values (surrogates, values above U+10FFFF), sometimes with a
// cut-short tail, written big-endian. It never starts with a byte-order mark
// in either order, which the bridge's source reads and glibc's UTF-32BE and
// UTF-32LE do not, and holds no U+FFFE or U+FFFF, which the module rejects
// and glibc converts. `bad` marks the illegal characters.
bytes random_text(schedule_rng &r, std::vector<bool> &bad) {
  const auto below = [&r](uint32_t n) { return r.below(n); };
  bytes t;
  bad.clear();
  for (uint64_t n = below(25); n > 0; --n) {
    uint32_t v = 0;
    const uint64_t kind = below(100);
    if (kind < 45) {
      v = static_cast<uint32_t>(0x20 + below(0x5F));
    } else if (kind < 60) {
      v = static_cast<uint32_t>(0x80 + below(0xFFFE - 0x80));
      if (v >= 0xD800 && v <= 0xDFFF) {
        v -= 0x800;
      }
    } else if (kind < 75) {
      v = static_cast<uint32_t>(0x10000 + below(0x100000));
    } else if (kind < 88) {
      v = static_cast<uint32_t>(0xD800 + below(0x800));
    } else {
      v = static_cast<uint32_t>(0x110000 + below(0xFFEEFFFFull + 1));
    }
    if (t.empty() && (v == 0xFEFF || v == 0xFFFE0000u)) {
      v = 0x41;
    }
    const bool illegal = (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF;
    bad.push_back(illegal);
    icv_test::put_utf32(t, v);
  }
  if (below(100) < 15) {
    for (uint64_t n = 1 + below(3); n > 0; --n) {
      t.push_back(static_cast<unsigned char>(below(256)));
    }
  }
  return t;
}

// Random texts fed in random pieces through random small output rooms, to
// the bridge and to glibc's own UTF-32BE (or, for the little-endian module's
// conversion, UTF-32LE) side by side: each call consumes and
// writes what glibc's does and ends as glibc's does, except that a skip
// glibc never reports comes with the next call that converts all its input.
// Without //IGNORE the caller steps over each illegal character itself and
// the calls are glibc's exactly.
TEST(Iconv3, CallsMatchGlibcOnRandomSchedules) {
  for (auto one : icv_test::seeded_cases<std::mt19937_64>(4000, 0x5EED0B01)) {
    const unsigned long long seed = one.seed;
    schedule_rng &r = one.r;
    const auto below = [&r](uint32_t k) { return size_t{r.below(k)}; };
    std::vector<bool> bad;
    const glibc_twin &t = GLIBC_TWINS[seed % 2];
    const bytes text = in_order(t, random_text(r, bad));
    const bool ignore = below(4) != 0;
    const char *to = ignore ? TO_IGNORE : TO;
    cd ours(to, t.ours), glibc(to, t.glibc);
    ASSERT_TRUE(ours.ok() && glibc.ok());
    std::ostringstream log;
    log << "seed " << seed << ", " << t.ours << (ignore ? ", //IGNORE" : "")
        << ", text " << to_hex(text) << "\n";
    size_t pos = 0, avail = 0;
    bool owed = false, last_einval = false;
    for (int k = 0; k < 300 && pos < text.size(); ++k) {
      if (avail == pos || last_einval || below(3) == 0) {
        const size_t piece = below(5) == 0 ? text.size() : 1 + below(13);
        avail = std::min(text.size(), avail + piece);
      }
      if (last_einval && avail == text.size() && pos + 4 > avail) {
        break; // the cut-short tail, reported
      }
      const size_t room = below(8) == 0 ? 13 + below(52) : below(13);
      const bytes in(text.begin() + static_cast<long>(pos),
                     text.begin() + static_cast<long>(avail));
      const call a = iconv_once(ours.get(), in, room);
      const call g = iconv_once(glibc.get(), in, room);
      log << "  at " << pos << ", " << in.size() << " given, room " << room
          << ": bridge " << outcome(a, in.size()) << "; glibc "
          << outcome(g, in.size()) << "\n";
      call want = g;
      if (ignore) {
        for (size_t c = pos / 4; c < (pos + g.consumed) / 4; ++c) {
          owed = owed || bad[c];
        }
        if (owed && g.err != E2BIG && g.err != EINVAL) {
          want.result = static_cast<size_t>(-1);
          want.err = EILSEQ;
          owed = false;
        }
      }
      if (!(a == want)) {
        FAIL() << log.str();
      }
      pos += g.consumed;
      last_einval = g.err == EINVAL;
      if (!ignore && g.err == EILSEQ) {
        pos += 4; // the caller steps over the illegal character
      }
    }
    if (pos < text.size() && !last_einval) {
      FAIL() << "no end in sight\n" << log.str();
    }
  }
}

} // namespace
