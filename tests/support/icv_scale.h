// How much work the expensive checks do. ICV_VERIFY_SCALE (a fraction, for
// instance 0.05) scales them all; ICV_VERIFY_CASES (random cases per test)
// and ICV_VERIFY_SWEEP (the fraction of the 2^32 values the exhaustive check
// covers) set one of them directly. Builds with sanitizers or without
// optimization, cross builds run under emulation and runs under valgrind
// default to a small scale (1/64): the checks there are about memory safety
// and the target's behaviour, not coverage.
#ifndef ICV_TEST_SCALE_H
#define ICV_TEST_SCALE_H

#include "icv_random.h"

#include <cstdlib>
#include <cstring>

namespace icv_test {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||     \
    __has_feature(memory_sanitizer) ||                                         \
    __has_feature(undefined_behavior_sanitizer)
#define ICV_VERIFY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ICV_VERIFY_SANITIZED 1
#endif

#if defined(ICV_VERIFY_SANITIZED) || defined(ICV_VERIFY_REDUCED) ||            \
    !defined(__OPTIMIZE__)
constexpr double BUILD_SCALE = 1.0 / 64;
#else
constexpr double BUILD_SCALE = 1.0;
#endif

// Valgrind announces itself through the preload of its own libraries.
inline bool under_valgrind() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

inline double default_scale() {
  return under_valgrind() ? 1.0 / 64 : BUILD_SCALE;
}

inline double env_fraction(const char *name, double fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (end != nullptr && *end == '/') { // "1/16"
    const double d = std::strtod(end + 1, nullptr);
    v = d > 0 ? v / d : fallback;
  }
  return v > 0 ? v : fallback;
}

inline double scale() {
  return env_fraction("ICV_VERIFY_SCALE", default_scale());
}

// Random cases for a test whose full count is `full`; at least 1.
inline long cases(long full) {
  const char *text = std::getenv("ICV_VERIFY_CASES");
  if (text != nullptr && *text != '\0') {
    const long n = std::strtol(text, nullptr, 10);
    if (n > 0) {
      return n;
    }
  }
  const double n = static_cast<double>(full) * scale();
  return n < 1 ? 1 : static_cast<long>(n);
}

// Fraction of the 2^32 input values the exhaustive check covers (0 to 1].
inline double sweep_fraction() {
  const double f = env_fraction("ICV_VERIFY_SWEEP", scale());
  return f > 1 ? 1 : f;
}

// Base seed of the random tests; ICV_VERIFY_SEED replaces it.
inline unsigned long long seed(unsigned long long fallback) {
  const char *text = std::getenv("ICV_VERIFY_SEED");
  if (text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 0);
  }
  return fallback;
}

// The random cases of a test: cases(full) of them, case i drawing from a
// source seeded with the base seed plus i, so that any one case can be run
// again from the seed its failure names.
//   for (auto [case_seed, r] : seeded_cases<>(200000, 0x5EED0001)) ...
template <typename Engine = splitmix64> class seeded_cases {
public:
  struct one {
    unsigned long long seed;
    basic_rng<Engine> r;
  };
  class iterator {
  public:
    iterator(unsigned long long base, long i) : base_(base), i_(i) {}
    one operator*() const {
      const unsigned long long s = base_ + static_cast<unsigned long long>(i_);
      return {s, basic_rng<Engine>(s)};
    }
    iterator &operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator &o) const { return i_ != o.i_; }

  private:
    unsigned long long base_;
    long i_;
  };

  seeded_cases(long full, unsigned long long fallback_seed)
      : n_(cases(full)), base_(seed(fallback_seed)) {}
  long count() const { return n_; }
  iterator begin() const { return {base_, 0}; }
  iterator end() const { return {base_, n_}; }

private:
  long n_;
  unsigned long long base_;
};

} // namespace icv_test

#endif
