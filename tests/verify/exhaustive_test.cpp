// Every one of the 2^32 input values, in both byte orders, through
// _icv_iconv in batches of 1 MiB of input, each value classified and
// encoded as the model says. Every batch is converted with illegal values
// replaced by U+FFFD or discarded (the batches take turns); every sixteenth
// batch also with hex escapes and every sixteenth also without a policy,
// where each illegal value must fail where it stands. The batches that hold
// the legal values meet every policy. Spread over the cores.
//
// What it costs: nearly every value is illegal, and each illegal value ends a
// kernel's run and takes the scalar step, so the sweep costs a kernel stop
// per value whatever the policy. It is spent where it proves something once:
// - Each byte order is read whole by the shipped module whose default it is;
//   the other order, which the same compiled code reads after a mark, gets
//   the legal batches and an eighth of the rest.
// - The twins of the narrower kernel families and the scalar-only twin get
//   the legal batches under every policy, the batches around the sign bit and
//   the top of the range, and a sample of the rest: their validity tests are
//   the same per lane for every value, so a sample finds a wrong boundary
//   (which the legal batches and the edges hold) as surely as the whole.
#include "modules.h"
#include "textgen.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace icv_verify;

constexpr uint64_t BATCH = 1u << 18; // values per batch: 1 MiB of input
constexpr uint64_t BATCHES = (uint64_t{1} << 32) / BATCH;
// Batches that hold values up to U+10FFFF (and a little beyond).
constexpr uint64_t LEGAL_BATCHES = (0x110000 + BATCH - 1) / BATCH;

enum class policy { replace, discard, hex, fail, restore_flags };

uint32_t flags_of(policy p) {
  switch (p) {
  case policy::replace:
    return ICV_FLAG_REPLACE_INVALID;
  case policy::discard: // discarding wins over the others
    return ICV_FLAG_ILLEGAL_DISCARD | ICV_FLAG_ILLEGAL_REPLACE_HEX |
           ICV_FLAG_REPLACE_INVALID;
  case policy::hex: // hex escapes win over replacement
    return ICV_FLAG_ILLEGAL_REPLACE_HEX | ICV_FLAG_REPLACE_INVALID;
  case policy::restore_flags: // no escapes in the input: no effect
    return ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX |
           ICV_FLAG_REPLACE_INVALID;
  default:
    return 0;
  }
}

struct worker {
  const module_api &m;
  bool le;
  bytes in;
  bytes out;
  std::string failure;

  worker(const module_api &mod, bool little_endian)
      : m(mod), le(little_endian), in((BATCH + 1) * 4), out(BATCH * 48 + 64) {}

  // Fills the input with the byte-order mark and the values of a batch.
  void fill(uint32_t first) {
    unsigned char *p = in.data();
    auto put = [&](uint32_t v) {
      icv_test::store_utf32(p, v, le);
      p += 4;
    };
    put(0x0000FEFF); // so the first value of a batch is never read as a mark
    for (uint64_t i = 0; i < BATCH; ++i) {
      put(static_cast<uint32_t>(first + i));
    }
  }

  bool fail_with(uint32_t v, const char *what, uint32_t flags) {
    char msg[200];
    std::snprintf(msg, sizeof msg, "%s, %s: value 0x%08X flags 0x%X: %s",
                  m.path.c_str(), le ? "little-endian" : "big-endian", v, flags,
                  what);
    failure = msg;
    return false;
  }

  bytes expected = bytes(BATCH * 48 + 64);
  bytes scratch;

  // Writes what the model says values [first, first + count) become under
  // `flags` into `dst`; returns the bytes written.
  size_t expect(uint32_t first, uint64_t count, uint32_t flags,
                unsigned char *dst, size_t *replaced) {
    unsigned char *o = dst;
    auto unit = [&o](uint32_t u) {
      o[0] = static_cast<unsigned char>(u >> 8);
      o[1] = static_cast<unsigned char>(u);
      o += 2;
    };
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t v = static_cast<uint32_t>(first + i);
      if (icv_model::is_legal(v)) {
        const icv_model::units u = icv_model::to_units(v);
        unit(u.first);
        if (u.second != 0) {
          unit(u.second);
        }
      } else if (flags & ICV_FLAG_ILLEGAL_DISCARD) {
      } else if (flags & ICV_FLAG_ILLEGAL_REPLACE_HEX) {
        scratch.clear();
        icv_model::put_escapes(scratch, in.data() + 4 * (1 + v - batch_first));
        o = std::copy(scratch.begin(), scratch.end(), o);
      } else {
        unit(0xFFFD);
        ++*replaced;
      }
    }
    return static_cast<size_t>(o - dst);
  }

  // Compares the output of values [first, first + count) at `got`; names
  // the first value that came out wrong.
  bool check_output(uint32_t first, uint64_t count, uint32_t flags,
                    const unsigned char *got, size_t written,
                    size_t *replaced) {
    const size_t n = expect(first, count, flags, expected.data(), replaced);
    if (n == written && std::equal(got, got + n, expected.data())) {
      return true;
    }
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
      size_t unused = 0;
      unsigned char one[48];
      const size_t k =
          expect(static_cast<uint32_t>(first + i), 1, flags, one, &unused);
      if (at + k > written || !std::equal(one, one + k, got + at)) {
        return fail_with(static_cast<uint32_t>(first + i), "wrong output",
                         flags);
      }
      at += k;
    }
    return fail_with(first, "more output than the values make", flags);
  }

  uint32_t batch_first = 0;

  bool run_policy(uint32_t first, policy p) {
    const uint32_t flags = flags_of(p);
    icv_state *h = m.open_attr(static_cast<int32_t>(flags), nullptr);
    char *inp = reinterpret_cast<char *>(in.data());
    size_t inleft = in.size();
    char *outp = reinterpret_cast<char *>(out.data());
    size_t outleft = out.size();
    bool ok = true;
    if (p != policy::fail) {
      const size_t r = m.iconv(h, &inp, &inleft, &outp, &outleft);
      size_t replaced = 0;
      if (r == FAIL || inleft != 0) {
        ok = fail_with(first, "conversion failed", flags);
      } else {
        ok = check_output(first, BATCH, flags, out.data(), out.size() - outleft,
                          &replaced) &&
             (r == replaced ||
              fail_with(first, "wrong replacement count", flags));
      }
    } else {
      // Without a policy each illegal value fails where it stands; the host
      // skips it and goes on.
      uint64_t next = 0; // index of the next value to convert
      while (ok) {
        unsigned char *before = reinterpret_cast<unsigned char *>(outp);
        errno = 0;
        const size_t r = m.iconv(h, &inp, &inleft, &outp, &outleft);
        const int err = errno;
        const size_t at_byte = in.size() - inleft;
        const uint64_t stop = at_byte / 4 - 1; // index past the mark
        const size_t written = static_cast<size_t>(
            reinterpret_cast<unsigned char *>(outp) - before);
        for (uint64_t k = next; k < stop && k < BATCH; ++k) {
          if (!icv_model::is_legal(static_cast<uint32_t>(first + k))) {
            ok = fail_with(static_cast<uint32_t>(first + k),
                           "converted an illegal value", 0);
          }
        }
        size_t replaced = 0;
        if (!ok || !check_output(static_cast<uint32_t>(first + next),
                                 stop - next, ICV_FLAG_REPLACE_INVALID, before,
                                 written, &replaced)) {
          ok = false;
          break;
        }
        if (r != FAIL) {
          if (inleft != 0) {
            ok = fail_with(first, "stopped early", 0);
          }
          break;
        }
        const uint32_t v = static_cast<uint32_t>(first + stop);
        if (err != EILSEQ || stop >= BATCH || icv_model::is_legal(v)) {
          ok = fail_with(v, "failed on it", 0);
          break;
        }
        inp += 4;
        inleft -= 4;
        next = stop + 1;
        if (inleft == 0) {
          break;
        }
      }
    }
    m.close(h);
    return ok;
  }

  // Runs batch `b`, the `k`-th of the sweep.
  bool run_batch(uint64_t b, uint64_t k) {
    batch_first = static_cast<uint32_t>(b * BATCH);
    fill(batch_first);
    if (b < LEGAL_BATCHES) {
      for (policy p : {policy::replace, policy::discard, policy::hex,
                       policy::fail, policy::restore_flags}) {
        if (!run_policy(batch_first, p)) {
          return false;
        }
      }
      return true;
    }
    if (!run_policy(batch_first,
                    (k + le) % 2 ? policy::discard : policy::replace)) {
      return false;
    }
    if (k % 16 == 7 && !run_policy(batch_first, policy::hex)) {
      return false;
    }
    return k % 16 != 15 || run_policy(batch_first, policy::fail);
  }
};

unsigned thread_count() {
  const char *text = std::getenv("ICV_VERIFY_THREADS");
  if (text != nullptr && std::atoi(text) > 0) {
    return static_cast<unsigned>(std::atoi(text));
  }
  // The cores this process may run on (taskset, a CI container's limit).
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The batches every sweep runs besides the legal ones: those on both sides of
// the sign bit of a 32-bit value and the last one.
bool edge_batch(uint64_t b) {
  constexpr uint64_t SIGN = (uint64_t{1} << 31) / BATCH;
  return b == SIGN - 1 || b == SIGN || b == BATCHES - 1;
}

// Runs in each byte order every stride-th batch (the legal and edge ones
// always); returns the number of values covered, or fails the test.
uint64_t sweep(const module_api &m, uint64_t be_stride, uint64_t le_stride) {
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> covered{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string first_failure;
  // The batch list: both orders, the legal and edge batches and every
  // stride-th one.
  struct batch {
    uint64_t index;
    uint64_t turn;
    bool le;
  };
  std::vector<batch> work;
  for (const bool le : {false, true}) {
    const uint64_t stride = le ? le_stride : be_stride;
    uint64_t turn = 0;
    for (uint64_t b = 0; b < BATCHES; ++b) {
      if (b < LEGAL_BATCHES || edge_batch(b) || b % stride == 0) {
        work.push_back({b, turn++, le});
      }
    }
  }
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count(); ++t) {
    threads.emplace_back([&] {
      worker be(m, false);
      worker le(m, true);
      for (;;) {
        const uint64_t i = next.fetch_add(1);
        if (i >= work.size() || stop) {
          return;
        }
        worker &w = work[i].le ? le : be;
        if (!w.run_batch(work[i].index, work[i].turn)) {
          stop = true;
          const std::lock_guard<std::mutex> g(lock);
          if (first_failure.empty()) {
            first_failure = w.failure;
          }
          return;
        }
        covered += BATCH;
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(first_failure, "");
  return covered;
}

uint64_t stride_for(double fraction) {
  const double s = std::round(1 / fraction);
  return s < 1 ? 1 : static_cast<uint64_t>(s);
}

// The share of the other byte order in the shipped module's sweep.
constexpr double MIRROR_SHARE = 1.0 / 8;

// The share of each twin's sweep.
constexpr double TWIN_SHARE = 1.0 / 32;

std::string report(uint64_t covered, uint64_t be_stride, uint64_t le_stride) {
  char msg[160];
  std::snprintf(msg, sizeof msg,
                "%llu input values checked (big-endian stride %llu, "
                "little-endian stride %llu)",
                static_cast<unsigned long long>(covered),
                static_cast<unsigned long long>(be_stride),
                static_cast<unsigned long long>(le_stride));
  return msg;
}

class exhaustive : public module_test {};

// The shipped module, block path and all, converts every value of the order
// it reads by default.
TEST_P(exhaustive, every_input_value_of_its_own_byte_order) {
  const uint64_t own = stride_for(sweep_fraction());
  const uint64_t other = stride_for(sweep_fraction() * MIRROR_SHARE);
  const bool le = GetParam()->little_endian;
  const uint64_t be_stride = le ? other : own;
  const uint64_t le_stride = le ? own : other;
  const uint64_t covered = sweep(*GetParam(), be_stride, le_stride);
  std::printf("%s\n", report(covered, be_stride, le_stride).c_str());
}

INSTANTIATE_TEST_SUITE_P(shipped, exhaustive, testing::Values(&shipped()),
                         icv_test::module_label);

// The twins: the legal values under every policy, the edges, and a sample of
// the rest, in both orders.
class sampled : public module_test {};

TEST_P(sampled, legal_values_edges_and_a_sample_of_the_rest) {
  const uint64_t stride = stride_for(sweep_fraction() * TWIN_SHARE);
  const uint64_t covered = sweep(*GetParam(), stride, stride);
  std::printf("%s\n", report(covered, stride, stride).c_str());
}

std::vector<const module_api *> twins() {
  std::vector<const module_api *> all = icv_test::module_params();
  all.erase(all.begin()); // the shipped file, swept whole above
  return all;
}

INSTANTIATE_TEST_SUITE_P(twins, sampled, testing::ValuesIn(twins()),
                         icv_test::module_label);

} // namespace
