// UTF-32 to UTF-16BE conversion speed: this module (through dlopen, as a host
// loads it) against its own scalar-only build, its builds capped to narrower
// kernel families, another build of it (such as the other compiler's),
// glibc iconv(3), ICU, simdutf when the build has it, memcpy of the input,
// and the two floors: the truncating copy of each instruction set
// (floors.h) and, for calls of a few characters, the stand-in module
// (standin_module.c); all on the same inputs in one run.
//
// Benchmark names are <rival>/<kind>_<order>/<size>; scripts/bench.sh turns
// the results into tables of bytes per second and time ratios.

#include "floors.h"
#include "icv_bytes.h"
#include "icv_loaded_module.h"
#include "icv_random.h"
#if defined(ICV_BENCH_SIMDUTF)
#include "simdutf_rival.h"
#endif

#include <icv/icv.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- inputs

// Texts and output buffers start at 64-byte boundaries, so that every rival
// meets the same alignment in every build of the benchmark (where a heap
// block starts differs between them, and a vector store across a cache line
// costs more).
template <typename T> struct aligned64 {
  using value_type = T;
  aligned64() = default;
  template <typename U> aligned64(const aligned64<U> &) {}
  T *allocate(size_t n) {
    return static_cast<T *>(
        ::operator new (n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T *p, size_t) { ::operator delete (p, std::align_val_t{64}); }
  template <typename U> bool operator==(const aligned64<U> &) const {
    return true;
  }
};
using byte_buffer = std::vector<unsigned char, aligned64<unsigned char>>;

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
byte_buffer make_text(const input_key &key) {
  icv_test::basic_rng<std::mt19937> rng(static_cast<unsigned>(key.bytes) ^
                                        static_cast<unsigned>(key.k) * 7919u);
  byte_buffer text(key.bytes);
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
const byte_buffer &text_for(const input_key &key) {
  struct entry {
    input_key key;
    byte_buffer text;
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
byte_buffer &output_for(size_t bytes) {
  static byte_buffer out;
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
      icv_test::path_from_env("ICV_BENCH_MODULE", ICV_TEST_MODULE_FILE));
  return m;
}

const module &scalar_module() {
  static const module m = icv_test::load_module(
      icv_test::path_from_env("ICV_BENCH_SCALAR_MODULE", ICV_TEST_SCALAR_FILE));
  return m;
}

// The file of the module at ICV_TEST_MODULE_FILE in another module directory of
// the same build, such as lib/icv-sse2 for its twin capped to SSE2.
std::string sibling_module(const char *dir) {
  std::string path = ICV_TEST_MODULE_FILE;
  const size_t at = path.rfind("/lib/icv/");
  return at == std::string::npos
             ? std::string()
             : path.replace(at, 9, std::string("/lib/") + dir + "/");
}

// A module that may be absent: the file in the environment variable `env`,
// else `fallback`; none (an empty path) when that file does not exist.
std::string optional_module(const char *env, const std::string &fallback) {
  std::string path = icv_test::path_from_env(env, fallback.c_str());
  return !path.empty() && access(path.c_str(), R_OK) == 0 ? path
                                                          : std::string();
}

// The capped twins of the module, one per kernel family, where the build has
// them (lib/icv-<family>/, or ICV_BENCH_<FAMILY>_MODULE): rows icv_<family>.
struct family_twin {
  const char *name;
  const char *env;
};
constexpr family_twin FAMILY_TWINS[] = {
    {"avx2", "ICV_BENCH_AVX2_MODULE"},
    {"sse2", "ICV_BENCH_SSE2_MODULE"},
    {"portable", "ICV_BENCH_PORTABLE_MODULE"}};

// The stand-in module: its stream entry points only, found as in a module.
module load_standin() {
  module m;
  m.path = ICV_BENCH_STANDIN_PATH;
  void *dl = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", m.path.c_str(), dlerror());
    std::abort();
  }
  m.open = icv_test::resolve<decltype(m.open)>(dl, m.path, "_icv_open");
  m.close = icv_test::resolve<decltype(m.close)>(dl, m.path, "_icv_close");
  m.iconv = icv_test::resolve<decltype(m.iconv)>(dl, m.path, "_icv_iconv");
  return m;
}

const module &standin_module() {
  static const module m = load_standin();
  return m;
}

void fail(benchmark::State &state, const char *what) {
  state.SkipWithError(what);
}

// The whole input in calls of `piece` input bytes (0: one call), each with
// the rest of the output as room; a reset starts every pass.
void run_stream(benchmark::State &state, const module &m, const input_key &key,
                size_t piece) {
  const byte_buffer &text = text_for(key);
  byte_buffer &out = output_for(text.size());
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
  const byte_buffer &text = text_for(key);
  byte_buffer &out = output_for(text.size());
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
  const byte_buffer &text = text_for(key);
  byte_buffer &out = output_for(text.size());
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

// An open and a close of a handle, the part of a one-shot call that a stream
// call does not have.
void run_open_close(benchmark::State &state, const module &m) {
  for (auto _ : state) {
    icv_state *cd = m.open();
    benchmark::DoNotOptimize(cd);
    m.close(cd);
  }
}

// ---- rivals

void run_glibc(benchmark::State &state, const input_key &key) {
  const byte_buffer &text = text_for(key);
  byte_buffer &out = output_for(text.size());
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
  const byte_buffer &text = text_for(key);
  byte_buffer &out = output_for(text.size());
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
  const byte_buffer &text = text_for(key);
  byte_buffer &out = output_for(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The characters of a text (after its mark) and how many there are.
struct text_chars {
  const unsigned char *at;
  size_t chars;
};

text_chars chars_of(const input_key &key) {
  const byte_buffer &text = text_for(key);
  const size_t skip = key.little_endian ? 4 : 0;
  return {text.data() + skip, (text.size() - skip) / 4};
}

// A truncating copy of the text's characters: the floor of its family.
void run_trunc(benchmark::State &state, icv_bench::trunc_fn *copy,
               const input_key &key) {
  const text_chars t = chars_of(key);
  byte_buffer &out = output_for(4 * t.chars);
  if (key.k == kind::cjk || key.k == kind::ascii) {
    // On BMP text the copy writes the conversion's bytes.
    // (The module reads the little-endian texts' mark.)
    const module &m = scalar_module();
    const byte_buffer &text = text_for(key);
    byte_buffer expected(2 * t.chars);
    icv_state *cd = m.open();
    char *in =
        reinterpret_cast<char *>(const_cast<unsigned char *>(text.data()));
    char *o = reinterpret_cast<char *>(expected.data());
    size_t left = text.size();
    size_t room = expected.size();
    m.iconv(cd, &in, &left, &o, &room);
    m.close(cd);
    const size_t n = copy(t.at, t.chars, out.data(), key.little_endian);
    if (left != 0 || std::memcmp(out.data(), expected.data(), 2 * n) != 0) {
      fail(state, "the truncating copy differs from the conversion");
      return;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        copy(t.at, t.chars, out.data(), key.little_endian));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text_for(key).size()));
}

#if defined(ICV_BENCH_SIMDUTF)
// simdutf reads the characters in the host's byte order: a copy of the
// text's characters in that order, made once per input.
const std::vector<char32_t> &host_order_chars(const input_key &key) {
  static input_key made{};
  static std::vector<char32_t> chars;
  if (chars.empty() || !(made == key)) {
    const text_chars t = chars_of(key);
    chars.assign(t.chars, 0);
    for (size_t i = 0; i < t.chars; ++i) {
      const unsigned char *p = t.at + 4 * i;
      chars[i] = key.little_endian
                     ? char32_t{p[0]} | char32_t{p[1]} << 8 |
                           char32_t{p[2]} << 16 | char32_t{p[3]} << 24
                     : char32_t{p[3]} | char32_t{p[2]} << 8 |
                           char32_t{p[1]} << 16 | char32_t{p[0]} << 24;
    }
    made = key;
  }
  return chars;
}

void run_simdutf(benchmark::State &state, const input_key &key) {
  const std::vector<char32_t> &chars = host_order_chars(key);
  byte_buffer &out = output_for(4 * chars.size());
  for (auto _ : state) {
    if (icv_bench::simdutf_convert(
            reinterpret_cast<const unsigned char *>(chars.data()), chars.size(),
            out.data()) == 0) {
      fail(state, "simdutf failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text_for(key).size()));
}
#endif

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

// A module file loaded on first use, kept for the life of the process.
const module &module_at(const std::string &path) {
  static std::deque<module> loaded;
  for (const module &m : loaded) {
    if (m.path == path) {
      return m;
    }
  }
  return loaded.emplace_back(icv_test::load_module(path));
}

// The optional whole-buffer rivals: the capped twins the build has, another
// build of the module (ICV_BENCH_OTHER_MODULE), with their row names.
std::vector<std::pair<std::string, std::string>> optional_modules() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const family_twin &f : FAMILY_TWINS) {
    const std::string path = optional_module(
        f.env, sibling_module((std::string("icv-") + f.name).c_str()));
    if (!path.empty()) {
      rows.emplace_back(std::string("icv_") + f.name, path);
    }
  }
  const std::string other = optional_module("ICV_BENCH_OTHER_MODULE", "");
  if (!other.empty()) {
    rows.emplace_back("other", other);
  }
  return rows;
}

// The truncating copies this processor runs, with their row names.
std::vector<std::pair<const char *, icv_bench::trunc_fn *>> floors() {
  std::vector<std::pair<const char *, icv_bench::trunc_fn *>> rows;
#if defined(__x86_64__)
  __builtin_cpu_init();
  rows.emplace_back("trunc_sse2", icv_bench::trunc_sse2);
  if (__builtin_cpu_supports("avx2")) {
    rows.emplace_back("trunc_avx2", icv_bench::trunc_avx2);
  }
  if (__builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    rows.emplace_back("trunc_avx512", icv_bench::trunc_avx512);
  }
#endif
  return rows;
}

void register_all() {
  const auto modules = optional_modules();
  const auto copies = floors();
#if defined(ICV_BENCH_SIMDUTF)
  std::fprintf(stderr, "simdutf kernel: %s\n", icv_bench::simdutf_kernel());
#endif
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
        for (const auto &[row, copy] : copies) {
          add(row, [key, copy = copy](benchmark::State &s) {
            run_trunc(s, copy, key);
          });
        }
        for (const auto &[row, path] : modules) {
          add(row.c_str(), [key, path = path](benchmark::State &s) {
            run_stream(s, module_at(path), key, 0);
          });
        }
#if defined(ICV_BENCH_SIMDUTF)
        add("simdutf", [key](benchmark::State &s) { run_simdutf(s, key); });
#endif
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
      add("tiny_standin", [key, n](benchmark::State &s) {
        run_tiny(s, standin_module(), key, n, false);
      });
      add("tiny_openclose",
          [](benchmark::State &s) { run_open_close(s, fast_module()); });
    }
  }
  // The little-endian module, whose own order the little-endian texts are in
  // (their mark agrees with it), and its scalar-only build, loaded on first
  // use; ICV_BENCH_LE_MODULE and ICV_BENCH_LE_SCALAR_MODULE name other files.
  using loader = const module &(*)();
  const loader le_fast = []() -> const module & {
    static const module m = icv_test::load_module(
        icv_test::path_from_env("ICV_BENCH_LE_MODULE", ICV_TEST_MODULE_LE_FILE),
        true);
    return m;
  };
  const loader le_scalar = []() -> const module & {
    static const module m = icv_test::load_module(
        icv_test::path_from_env("ICV_BENCH_LE_SCALAR_MODULE",
                                ICV_TEST_SCALAR_LE_FILE),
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
