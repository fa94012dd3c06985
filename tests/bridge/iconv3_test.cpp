// glibc's iconv(3) converting through the bridge, as any program does.
#include "bridge_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace bridge_test;
using icv_test::hex;
using icv_test::to_hex;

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

// Where the bridge and glibc's own UTF-32BE module must agree (texts without
// byte-order marks, U+FFFE or U+FFFF), every call ends alike: result, errno,
// bytes consumed and written, output.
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
      {"ignore-then-full", hex("00 00 D8 00 00 00 00 41 00 00 00 42"), 2, true},
      {"ignore-incomplete", hex("00 00 D8 00 00 00 00 41 00 00"), 64, true},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    const char *to = c.ignore ? "UTF-16BE//IGNORE" : TO;
    cd ours(to, FROM), glibc(to, "UTF-32BE");
    ASSERT_TRUE(ours.ok() && glibc.ok());
    const call a = iconv_once(ours.get(), c.in, c.room);
    const call b = iconv_once(glibc.get(), c.in, c.room);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.consumed, b.consumed);
    EXPECT_EQ(to_hex(a.out), to_hex(b.out));
    // The caller going on after the failure sees the same again.
    if (a.err != 0 && a.consumed < c.in.size()) {
      const bytes rest(c.in.begin() + static_cast<long>(a.consumed),
                       c.in.end());
      EXPECT_TRUE(iconv_once(ours.get(), rest, 64) ==
                  iconv_once(glibc.get(), rest, 64));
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

// Targets that would put the bridge in the middle of a chain (glibc goes on
// from UTF-16BE to the target) fail cleanly: an error, no output.
TEST(Iconv3, ChainThroughTheBridgeFailsCleanly) {
  for (const char *to : {"UTF-8", "UTF-16LE", "UTF-32BE//IGNORE"}) {
    SCOPED_TRACE(to);
    cd d(to, FROM);
    if (!d.ok()) {
      continue; // refusing to open is clean too
    }
    const call c = iconv_once(d.get(), hex("00 00 00 41"), 64);
    EXPECT_EQ(c.result, static_cast<size_t>(-1));
    EXPECT_EQ(c.err, EBADF);
    EXPECT_EQ(c.written, 0u);
    EXPECT_EQ(c.consumed, 0u);
    EXPECT_EQ(iconv(d.get(), nullptr, nullptr, nullptr, nullptr),
              static_cast<size_t>(-1));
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

} // namespace
