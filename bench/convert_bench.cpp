// UTF-32 to UTF-16BE conversion speed: this module (through dlopen, as a host
// loads it) against its own scalar-only build, glibc iconv(3), ICU and memcpy
// of the input, all on the same inputs in one run.
//
// Benchmark names are <rival>/<kind>_<order>/<size>; scripts/bench.sh turns
// the results into a table of bytes per second and time ratios.

#include "icv_bytes.h"
#include "icv_loaded_module.h"
#include "icv_random.h"

#include <icv/icv.h>

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- inputs

enum class kind { ascii, cjk, mixed, supplementary };
constexpr const char *KIND_NAMES[] = {"ascii", "cjk", "mixed", "supp"};

struct input_key {
  kind k;
  bool little_endian;
  size_t bytes;
  bool operator==(const input_key &) const = default;
};

// A text of `bytes` input bytes: big-endian characters, or a little-endian
// byte-order mark followed by little-endian characters.
std::vector<unsigned char> make_text(const input_key &key) {
  icv_test::basic_rng<std::mt19937> rng(static_cast<unsigned>(key.bytes) ^
                                        static_cast<unsigned>(key.k) * 7919u);
  std::vector<unsigned char> text(key.bytes);
  const auto put = [&](size_t at, uint32_t c) {
    icv_test::store_utf32(text.data() + at, c, key.little_endian);
  };
  size_t at = 0;
  if (key.little_endian) {
    put(0, 0xFEFF);
    at = 4;
  }
  for (; at + 4 <= key.bytes; at += 4) {
    const uint32_t r = static_cast<uint32_t>(rng.next());
    uint32_t c = 0;
    switch (key.k) {
    case kind::ascii:
      c = 0x20 + r % 0x5F;
      break;
    case kind::cjk:
      c = 0x4E00 + r % 0x5200;
      break;
    case kind::mixed:
      c = r % 10 == 0 ? 0x20000 + (r >> 8) % 0xA6E0
                      : 0x4E00 + (r >> 8) % 0x5200;
      break;
    case kind::supplementary:
      c = 0x10000 + r % 0x100000;
      break;
    }
    put(at, c);
  }
  return text;
}

// Inputs are made on first use and the large ones not kept once a benchmark
// on another input starts, so that a run holds one 256 MiB input at a time.
const std::vector<unsigned char> &text_for(const input_key &key) {
  struct entry {
    input_key key;
    std::vector<unsigned char> text;
  };
  static std::vector<entry> cache;
  for (entry &e : cache) {
    if (e.key == key) {
      return e.text;
    }
  }
  constexpr size_t KEEP_BELOW = size_t{16} << 20;
  std::erase_if(cache,
                [](const entry &e) { return e.key.bytes >= KEEP_BELOW; });
  cache.push_back({key, make_text(key)});
  return cache.back().text;
}

// Output room for any input: UTF-16 never needs more bytes than UTF-32.
std::vector<unsigned char> &output_for(size_t bytes) {
  static std::vector<unsigned char> out;
  if (out.size() < bytes + 64) {
    out.assign(bytes + 64, 0);
  }
  return out;
}

// ---- the module through dlopen

using module = icv_test::module_api;

// The module files through the shared loader; ICV_BENCH_MODULE and
// ICV_BENCH_SCALAR_MODULE name others.
const module &fast_module() {
  static const module m = icv_test::load_module(
      icv_test::path_from_env("ICV_BENCH_MODULE", ICV_MODULE_PATH));
  return m;
}

const module &scalar_module() {
  static const module m = icv_test::load_module(icv_test::path_from_env(
      "ICV_BENCH_SCALAR_MODULE", ICV_MODULE_SCALAR_PATH));
  return m;
}

void fail(benchmark::State &state, const char *what) {
  state.SkipWithError(what);
}

// The whole input in calls of `piece` input bytes (0: one call), each with
// the rest of the output as room; a reset starts every pass.
void run_stream(benchmark::State &state, const module &m, const input_key &key,
                size_t piece) {
  const std::vector<unsigned char> &text = text_for(key);
  std::vector<unsigned char> &out = output_for(text.size());
  icv_state *cd = m.open();
  for (auto _ : state) {
    m.iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in =
        reinterpret_cast<char *>(const_cast<unsigned char *>(text.data()));
    char *o = reinterpret_cast<char *>(out.data());
    size_t room = out.size();
    size_t left = text.size();
    while (left != 0) {
      size_t now = piece == 0 || piece > left ? left : piece;
      const size_t rest = left - now;
      if (m.iconv(cd, &in, &now, &o, &room) == static_cast<size_t>(-1)) {
        fail(state, "conversion failed");
        break;
      }
      left = rest + now;
    }
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
  m.close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void run_oneshot(benchmark::State &state, const module &m,
                 const input_key &key) {
  const std::vector<unsigned char> &text = text_for(key);
  std::vector<unsigned char> &out = output_for(text.size());
  for (auto _ : state) {
    size_t left = text.size();
    size_t room = out.size();
    if (m.iconvstr(reinterpret_cast<const char *>(text.data()), &left,
                   reinterpret_cast<char *>(out.data()), &room,
                   0) == static_cast<size_t>(-1) ||
        left != 0) {
      fail(state, "one-shot conversion failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Calls of `n` characters each through the text, one call per iteration: the
// fixed cost of a call and how short runs convert.
void run_tiny(benchmark::State &state, const module &m, const input_key &key,
              size_t n, bool oneshot) {
  const std::vector<unsigned char> &text = text_for(key);
  std::vector<unsigned char> &out = output_for(text.size());
  icv_state *cd = m.open();
  const size_t bytes = 4 * n;
  size_t at = 0;
  for (auto _ : state) {
    if (at + bytes > text.size()) {
      at = 0;
    }
    char *in =
        reinterpret_cast<char *>(const_cast<unsigned char *>(text.data())) + at;
    size_t left = bytes;
    char *o = reinterpret_cast<char *>(out.data());
    size_t room = 4 * bytes;
    const size_t r = oneshot ? m.iconvstr(in, &left, o, &room, 0)
                             : m.iconv(cd, &in, &left, &o, &room);
    if (r == static_cast<size_t>(-1)) {
      fail(state, "conversion failed");
      break;
    }
    benchmark::DoNotOptimize(o);
    at += bytes;
  }
  m.close(cd);
}

// ---- rivals

void run_glibc(benchmark::State &state, const input_key &key) {
  const std::vector<unsigned char> &text = text_for(key);
  std::vector<unsigned char> &out = output_for(text.size());
  // "UTF-32" reads the byte-order mark, as this module does.
  iconv_t cd =
      iconv_open("UTF-16BE", key.little_endian ? "UTF-32" : "UTF-32BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    fail(state, "iconv_open failed");
    return;
  }
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in =
        reinterpret_cast<char *>(const_cast<unsigned char *>(text.data()));
    char *o = reinterpret_cast<char *>(out.data());
    size_t left = text.size();
    size_t room = out.size();
    if (iconv(cd, &in, &left, &o, &room) == static_cast<size_t>(-1)) {
      fail(state, "iconv failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void run_icu(benchmark::State &state, const input_key &key) {
  const std::vector<unsigned char> &text = text_for(key);
  std::vector<unsigned char> &out = output_for(text.size());
  UErrorCode err = U_ZERO_ERROR;
  UConverter *from = ucnv_open(key.little_endian ? "UTF-32" : "UTF-32BE", &err);
  UConverter *to = ucnv_open("UTF-16BE", &err);
  if (U_FAILURE(err)) {
    fail(state, "ucnv_open failed");
    return;
  }
  std::vector<UChar> pivot(16384);
  for (auto _ : state) {
    const char *in = reinterpret_cast<const char *>(text.data());
    char *o = reinterpret_cast<char *>(out.data());
    UChar *pivot_source = pivot.data();
    UChar *pivot_target = pivot.data();
    err = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &o, o + out.size(), &in, in + text.size(),
                   pivot.data(), &pivot_source, &pivot_target,
                   pivot.data() + pivot.size(), true, true, &err);
    if (U_FAILURE(err)) {
      fail(state, "ucnv_convertEx failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  ucnv_close(from);
  ucnv_close(to);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void run_memcpy(benchmark::State &state, const input_key &key) {
  const std::vector<unsigned char> &text = text_for(key);
  std::vector<unsigned char> &out = output_for(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// ---- registration

struct size_case {
  const char *name;
  size_t bytes;
};
constexpr size_case SIZES[] = {{"16K", size_t{16} << 10},
                               {"1M", size_t{1} << 20},
                               {"256M", size_t{256} << 20}};

// With repetitions, the fastest run: the one least disturbed by the rest of
// the machine.
double fastest(const std::vector<double> &runs) {
  return runs.empty() ? 0.0 : *std::min_element(runs.begin(), runs.end());
}

void register_all() {
  for (const size_case &size : SIZES) {
    for (const kind k :
         {kind::ascii, kind::cjk, kind::mixed, kind::supplementary}) {
      for (const bool le : {false, true}) {
        const input_key key{k, le, size.bytes};
        const std::string tail = std::string("/") +
                                 KIND_NAMES[static_cast<int>(k)] +
                                 (le ? "_le/" : "_be/") + size.name;
        const auto add = [&](const char *rival, auto fn) {
          benchmark::RegisterBenchmark((rival + tail).c_str(), fn)
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime()
              ->ComputeStatistics("min", fastest);
        };
        add("memcpy", [key](benchmark::State &s) { run_memcpy(s, key); });
        add("icv", [key](benchmark::State &s) {
          run_stream(s, fast_module(), key, 0);
        });
        add("icv_4k", [key](benchmark::State &s) {
          run_stream(s, fast_module(), key, 4096);
        });
        add("icv_256", [key](benchmark::State &s) {
          run_stream(s, fast_module(), key, 256);
        });
        add("icv_oneshot",
            [key](benchmark::State &s) { run_oneshot(s, fast_module(), key); });
        add("scalar", [key](benchmark::State &s) {
          run_stream(s, scalar_module(), key, 0);
        });
        add("glibc", [key](benchmark::State &s) { run_glibc(s, key); });
        add("icu", [key](benchmark::State &s) { run_icu(s, key); });
        add("scalar_oneshot", [key](benchmark::State &s) {
          run_oneshot(s, scalar_module(), key);
        });
      }
    }
  }
  // Tiny calls: ns per call of `n` characters, stream calls walking through a
  // 16 KiB text and one-shot conversions of its pieces in turn.
  for (const kind k : {kind::cjk, kind::mixed}) {
    const input_key key{k, false, size_t{16} << 10};
    for (const size_t n : {size_t{1}, size_t{16}, size_t{64}}) {
      const std::string tail = std::string("/") +
                               KIND_NAMES[static_cast<int>(k)] + "_be/" +
                               std::to_string(n) + "ch";
      const auto add = [&](const char *rival, auto fn) {
        benchmark::RegisterBenchmark((rival + tail).c_str(), fn)
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime()
            ->ComputeStatistics("min", fastest);
      };
      add("tiny_stream", [key, n](benchmark::State &s) {
        run_tiny(s, fast_module(), key, n, false);
      });
      add("tiny_oneshot", [key, n](benchmark::State &s) {
        run_tiny(s, fast_module(), key, n, true);
      });
      add("tiny_scalar", [key, n](benchmark::State &s) {
        run_tiny(s, scalar_module(), key, n, false);
      });
    }
  }
  // The little-endian module, whose own order the little-endian texts are in
  // (their mark agrees with it), and its scalar-only build, loaded on first
  // use; ICV_BENCH_LE_MODULE and ICV_BENCH_LE_SCALAR_MODULE name other files.
  using loader = const module &(*)();
  const loader le_fast = []() -> const module & {
    static const module m = icv_test::load_module(
        icv_test::path_from_env("ICV_BENCH_LE_MODULE", ICV_MODULE_LE_PATH),
        true);
    return m;
  };
  const loader le_scalar = []() -> const module & {
    static const module m = icv_test::load_module(
        icv_test::path_from_env("ICV_BENCH_LE_SCALAR_MODULE",
                                ICV_MODULE_LE_SCALAR_PATH),
        true);
    return m;
  };
  for (const size_case &size : SIZES) {
    for (const kind k :
         {kind::ascii, kind::cjk, kind::mixed, kind::supplementary}) {
      const input_key key{k, true, size.bytes};
      const std::string tail = std::string("/") +
                               KIND_NAMES[static_cast<int>(k)] + "_le/" +
                               size.name;
      for (const auto &[rival, m] :
           {std::pair{"icv_le", le_fast}, std::pair{"scalar_le", le_scalar}}) {
        benchmark::RegisterBenchmark((rival + tail).c_str(),
                                     [key, load = m](benchmark::State &s) {
                                       run_stream(s, load(), key, 0);
                                     })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->ComputeStatistics("min", fastest);
      }
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
