// Compiler steering: what shapes the code the compilers make of the module
// without changing what it computes. The helpers hide a value from the
// optimiser (in_register, in_vector_register, opaque) or ask for a choice
// without a branch (select); the choices at the end give g++ and clang
// different forms of a few steps. All were measured, in instruction counts
// and benchmarks, with g++ 12.2 and clang 14.0.6: another compiler or version
// may want none of them, or others. A use says in a few words what it keeps.
//
// The two compilers build the same algorithm, with these differences:
// - select: clang makes a conditional move of a condition marked
//   unpredictable; g++ moves the computation of both values into the arms of
//   a branch, unless they are made first, behind an empty asm statement.
// - opaque: g++ folds loads from a constant table back into immediates,
//   which it then rebuilds inside loops; clang builds such constants well
//   from the table it sees, so it gets the table as it is.
// - the choices at the end, each named for the form it selects and saying
//   which compiler takes it.
//
// Everything here has the default target, as in chars.h: the kernels include
// this header before their target regions.
#ifndef ICV_MODULE_STEER_H
#define ICV_MODULE_STEER_H

#include <cstdint>

namespace icv::steer {

#if defined(__clang__)
constexpr bool CLANG = true;
#else
constexpr bool CLANG = false;
#endif

// ---- values hidden from the optimiser
//
// Each returns v unchanged, but the compiler must take it as computed anew
// where the helper stands, in a register of the kind named: it can neither
// rebuild it from its origin at its uses (a constant inside a loop) nor fold
// that origin into them (a load into an instruction's memory operand). With
// ON false a helper does nothing, for the copies that need it not.

// In a general register.
template <bool ON = true, typename T> inline T in_register(T v) {
  if constexpr (ON) {
    __asm__("" : "+r"(v));
  }
  return v;
}

// In a vector register. On x86-64 the helper has the target of the AVX-512
// kernel, whose registers it is used with (a function of this header
// otherwise has the default target, in which a 512-bit value has no
// register), and is always inlined, which a function of another target is
// not by itself; on aarch64 it is a plain inline function, as measured.
#if defined(__x86_64__)
#define ICV_STEER_VECTOR_ATTRIBUTES                                            \
  __attribute__((always_inline, target("avx512f")))
#define ICV_STEER_VECTOR_REG "+v"
#else
#define ICV_STEER_VECTOR_ATTRIBUTES
#define ICV_STEER_VECTOR_REG "+w"
#endif

template <bool ON = true, typename T>
ICV_STEER_VECTOR_ATTRIBUTES inline T in_vector_register(T v) {
  if constexpr (ON) {
    __asm__("" : ICV_STEER_VECTOR_REG(v));
  }
  return v;
}

#undef ICV_STEER_VECTOR_ATTRIBUTES
#undef ICV_STEER_VECTOR_REG

// A table at an address the compiler cannot see through, so that its loads
// stay loads (for g++ only, as above).
template <typename T> inline const T &opaque(const T &table) {
  if constexpr (CLANG) {
    return table;
  } else {
    const T *p = &table;
    __asm__("" : "+r"(p));
    return *p;
  }
}

// ---- choices without a branch

// A condition whose outcome the branch predictor cannot learn, such as
// whether a character of mixed text is supplementary.
inline bool unpredictable(bool c) {
  return __builtin_expect_with_probability(c, true, 0.5);
}

// A condition that holds nearly always, such as whether a loop's next pass
// runs as this one did: g++ otherwise may lay the loop out in two pieces,
// with two jumps taken a pass. Always inlined, so that g++ lays the code out
// with it (not inlined first, or as C++'s [[likely]], it gets another layout,
// slower than this one).
__attribute__((always_inline)) inline bool likely(bool c) {
  return __builtin_expect(c, true);
}

// a where c holds, else b, chosen without a branch (for g++, both values are
// made first, as above).
inline uint32_t select(bool c, uint32_t a, uint32_t b) {
  if constexpr (CLANG) {
    return unpredictable(c) ? a : b;
  } else {
    __asm__("" : "+r"(a), "+r"(b));
    return c ? a : b;
  }
}

// ---- where the compilers get different forms of a step

// The last character of a scalar run chooses each of its two units on its
// own, which saves clang a register and the shifts out of a word in a call of
// one character; g++ makes a branch of two choices in a row, and takes one
// choice of a word that holds both.
constexpr bool LAST_CHAR_BY_UNIT = CLANG;

// The scalar run tests a group of four BMP characters on their 16-bit units,
// whose steps clang turns into vector instructions that run beside the
// integer ones of the group; g++ makes no vector code of them, and takes the
// tests on the 32-bit lanes of the characters' words, which need fewer
// instructions.
constexpr bool BMP_GROUP_BY_UNITS = CLANG;

// The constants of the scalar run's tests are values, which a long run puts
// in registers (in_register): g++ otherwise rebuilds some of them in every
// pass (a 10-byte move on x86-64, up to four instructions elsewhere) while it
// keeps others of the run in registers. clang keeps them in registers by
// itself, and gets them as compile-time constants.
constexpr bool LANE_CONSTANTS_IN_REGISTERS = !CLANG;

// The words of a little-endian pair of characters are kept in the general
// registers once their halves are swapped: clang otherwise loads the two
// words of a group with one vector load and swaps their halves with a vector
// shuffle, whose results reach the integer tests later. g++ keeps them there
// by itself.
constexpr bool PAIRS_IN_GENERAL_REGISTERS = CLANG;

// The AVX-512 kernel's supplementary lanes, needed as a mask and as the bits
// of a general register, take the bits from a compare of their own: g++
// otherwise moves the mask to a general register and back before using it as
// a mask, which lengthens the general step's chain. clang moves the mask's
// bits out without that.
constexpr bool MASK_BITS_BY_COMPARE = !CLANG;

} // namespace icv::steer

#endif
