// Many threads converting at once over one loaded module, each on handles of
// its own: stream conversions in random pieces with control requests between
// them, and one-shot conversions. Every thread replays a script fixed by its
// seed, so its transcript (results, errno values, counts, output bytes,
// control answers) must equal the transcript of the same script run alone.
// Built under ThreadSanitizer this also proves the module shares no state.

#include "icv_module_param.h"
#include "icv_random.h"
#include "icv_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <random>
#include <string>
#include <thread>

using namespace icv_test;

namespace {

constexpr int THREADS = 8;
constexpr int HANDLES_PER_THREAD = 4;

// Conversions per thread; ICV_TEST_CONCURRENCY_ROUNDS lowers it for slow
// runs (valgrind, emulation).
int rounds() {
  const char *env = std::getenv("ICV_TEST_CONCURRENCY_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 2000;
}

// A running 64-bit FNV-1a digest of everything a thread observed.
struct transcript {
  uint64_t digest = 1469598103934665603ull;
  uint64_t conversions = 0;
  uint64_t stream_calls = 0;
  uint64_t control_requests = 0;
  void add(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
      digest = (digest ^ b[i]) * 1099511628211ull;
    }
  }
  template <typename T> void value(T v) { add(&v, sizeof v); }
};

// The scripts' random source: the shared one over the 32-bit Mersenne
// Twister, so the scripts stay what they have been.
using prng = basic_rng<std::mt19937>;

// A random text: mostly valid characters, some illegal ones, nulls, marks,
// hex escapes, and now and then a cut-short tail.
bytes random_text(prng &rng) {
  // A third of the texts in the other byte order after the mark that
  // switches to it, the others in the default order, some after its mark.
  const bool other = rng.below(3) == 0;
  const bool le = other != default_le();
  bytes out;
  if (other) {
    out = text_hex("FFFE0000");
  } else if (rng.below(4) == 0) {
    out = text_hex("0000FEFF");
  }
  const size_t chars = rng.below(300);
  for (size_t i = 0; i < chars; ++i) {
    const unsigned kind = rng.below(100);
    uint32_t c;
    if (kind < 50) {
      c = 0x20 + rng.below(0x5F);
    } else if (kind < 75) {
      c = 0x80 + rng.below(0xD000);
    } else if (kind < 88) {
      c = 0x10000 + rng.below(0x100000);
    } else if (kind < 92) {
      c = 0;
    } else if (kind < 96) {
      static const uint32_t illegal[] = {0xD800, 0xDFFF, 0xFFFE, 0x110000,
                                         0xFFFFFFFF};
      c = illegal[rng.below(5)];
    } else {
      static const char *const escapes[] = {"IL--D8", "NI--4a", "IL--G1"};
      for (const char *p = escapes[rng.below(3)]; *p != '\0'; ++p) {
        put_utf32(out, static_cast<unsigned char>(*p), le);
      }
      continue;
    }
    put_utf32(out, c, le);
  }
  if (rng.below(8) == 0) {
    out.resize(out.size() + 1 + rng.below(3), 0x00);
  }
  return out;
}

uint32_t random_flags(prng &rng) {
  static const uint32_t bits[] = {ICV_FLAG_IGNORE_NULL,
                                  ICV_FLAG_REPLACE_INVALID,
                                  ICV_FLAG_ILLEGAL_DISCARD,
                                  ICV_FLAG_ILLEGAL_REPLACE_HEX,
                                  ICV_FLAG_ILLEGAL_RESTORE_HEX,
                                  ICV_FLAG_NONIDENTICAL_DISCARD,
                                  ICV_FLAG_NONIDENTICAL_RESTORE_HEX};
  uint32_t f = 0;
  for (uint32_t b : bits) {
    if (rng.below(3) == 0) {
      f |= b;
    }
  }
  return f;
}

// A random control request on `cd`, recorded with its answer.
void control(icv_state *cd, prng &rng, transcript &t) {
  const module_api &m = mod();
  const int32_t code = static_cast<int32_t>(rng.below(9)); // 0 and 8 undefined
  int32_t arg = static_cast<int32_t>(rng.below(2));
  if (code == ICV_CTL_SET_FLAGS) {
    // Now and then with transliteration, which the module refuses.
    const uint32_t translit = rng.below(4) == 0 ? ICV_FLAG_TRANSLITERATE : 0u;
    arg = static_cast<int32_t>(random_flags(rng) | translit);
  }
  errno = 0;
  const int32_t r = m.iconvctl(cd, code, &arg);
  ++t.control_requests;
  t.value(code);
  t.value(r);
  t.value(r == -1 ? errno : 0);
  t.value(arg);
}

// Streams `text` through `cd` in random pieces and random output rooms, the
// way a host loop does: make room on E2BIG, skip a character on EILSEQ,
// carry a cut-short character into the next piece on EINVAL.
void stream(icv_state *cd, const bytes &text, prng &rng, transcript &t) {
  const module_api &m = mod();
  size_t pos = 0;
  bytes out(512);
  while (pos < text.size()) {
    const size_t piece =
        std::min(text.size() - pos, size_t{1} + rng.below(200));
    char *inp = reinterpret_cast<char *>(
        const_cast<unsigned char *>(text.data() + pos));
    size_t inleft = piece;
    char *outp = reinterpret_cast<char *>(out.data());
    size_t outleft = 1 + rng.below(static_cast<uint32_t>(out.size()));
    const size_t room = outleft;
    errno = 0;
    const size_t r = m.iconv(cd, &inp, &inleft, &outp, &outleft);
    const int err = r == FAIL ? errno : 0;
    ++t.stream_calls;
    t.value(r);
    t.value(err);
    t.value(piece - inleft);
    t.add(out.data(), room - outleft);
    const size_t consumed = piece - inleft;
    pos += consumed;
    if (err == EILSEQ) {
      pos += 4;
    } else if (err == EINVAL && pos + inleft == text.size()) {
      break; // a cut-short final character: the text ends here
    } else if (err != 0 && err != E2BIG && err != EINVAL) {
      ADD_FAILURE() << "unexpected errno " << err;
      return;
    }
    if (rng.below(4) == 0) {
      control(cd, rng, t);
    }
  }
  t.value(m.iconv(cd, nullptr, nullptr, nullptr, nullptr)); // reset
}

void one_shot(const bytes &text, prng &rng, transcript &t) {
  const module_api &m = mod();
  bytes out(text.size() / 2 + 8);
  size_t inleft = text.size();
  size_t outleft = rng.below(2) == 0
                       ? out.size()
                       : rng.below(static_cast<uint32_t>(out.size()));
  const size_t room = outleft;
  const auto flags = static_cast<int32_t>(random_flags(rng));
  errno = 0;
  const size_t r =
      m.iconvstr(reinterpret_cast<const char *>(text.data()), &inleft,
                 reinterpret_cast<char *>(out.data()), &outleft, flags);
  t.value(r);
  t.value(r == FAIL ? errno : 0);
  t.value(inleft);
  t.add(out.data(), room - outleft);
}

// The whole script of one thread.
transcript run_script(unsigned seed, int n) {
  const module_api &m = mod();
  prng rng(seed);
  transcript t;
  icv_state *handles[HANDLES_PER_THREAD];
  for (icv_state *&cd : handles) {
    cd = m.open_attr(static_cast<int32_t>(random_flags(rng)), nullptr);
    if (cd == ICV_BAD_HANDLE) {
      ADD_FAILURE() << "open failed";
      return t;
    }
  }
  for (int i = 0; i < n; ++i) {
    const bytes text = random_text(rng);
    if (rng.below(2) == 0) {
      stream(handles[rng.below(HANDLES_PER_THREAD)], text, rng, t);
    } else {
      one_shot(text, rng, t);
    }
    ++t.conversions;
  }
  for (icv_state *cd : handles) {
    m.close(cd);
  }
  return t;
}

} // namespace

// Each check runs on every module file of the module under test.
class Concurrency : public module_test {};

TEST_P(Concurrency, ThreadsOnOwnHandlesMatchSingleThreadedRuns) {
  const int n = rounds();
  transcript alone[THREADS];
  for (int i = 0; i < THREADS; ++i) {
    alone[i] = run_script(1000u + static_cast<unsigned>(i), n);
  }

  transcript together[THREADS];
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      together[i] = run_script(1000u + static_cast<unsigned>(i), n);
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }

  uint64_t total = 0;
  uint64_t calls = 0;
  uint64_t requests = 0;
  for (int i = 0; i < THREADS; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(together[i].conversions, static_cast<uint64_t>(n));
    EXPECT_EQ(together[i].digest, alone[i].digest);
    total += together[i].conversions;
    calls += together[i].stream_calls;
    requests += together[i].control_requests;
  }
  std::printf("%d threads x %d handles: %llu conversions (%llu stream calls, "
              "%llu control requests) at once\n",
              THREADS, HANDLES_PER_THREAD,
              static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(calls),
              static_cast<unsigned long long>(requests));
}

ICV_FOR_EVERY_MODULE_FILE(Concurrency);
