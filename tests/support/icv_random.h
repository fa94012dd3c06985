// The seeded random source of the tests: the same numbers from the same seed
// on every platform and compiler. splitmix64 drives it unless a test names a
// standard engine whose sequence it keeps.
#ifndef ICV_TEST_RANDOM_H
#define ICV_TEST_RANDOM_H

#include <cstddef>
#include <cstdint>

namespace icv_test {

// splitmix64: small, fast and the same on every platform.
class splitmix64 {
public:
  using result_type = uint64_t;
  explicit splitmix64(uint64_t seed) : s_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  result_type operator()() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

private:
  uint64_t s_;
};

template <typename Engine = splitmix64> class basic_rng {
public:
  explicit basic_rng(uint64_t seed)
      : e_(static_cast<typename Engine::result_type>(seed)) {}
  // The engine's next number.
  uint64_t next() { return static_cast<uint64_t>(e_()); }
  // A number from 0 to n - 1.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
  bool percent(uint32_t p) { return below(100) < p; }
  template <typename T, size_t N> T pick(const T (&items)[N]) {
    return items[below(static_cast<uint32_t>(N))];
  }

private:
  Engine e_;
};

using rng = basic_rng<>;

} // namespace icv_test

#endif
