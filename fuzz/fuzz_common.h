// Shared by the fuzz targets: the module files under test (of the big-endian
// and the little-endian module, the shipped file, the twins of the narrower
// kernel families and the scalar-only twin, each checked against the model),
// and the failure exit that prints the reproducer.
#ifndef ICV_FUZZ_COMMON_H
#define ICV_FUZZ_COMMON_H

#include "harness.h"
#include "icv_bytes.h"
#include "icv_loaded_module.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace icv_fuzz {

using icv_test::module_api;

// Whether the entry `m` is one of the files ICV_FUZZ_FILES names: "shipped",
// a twin's family, or "scalar"; unset, every file.
inline bool selected(const module_api &m) {
  const char *only = std::getenv("ICV_FUZZ_FILES");
  if (only == nullptr || *only == '\0') {
    return true;
  }
  const std::string want = only;
  return m.label == want ||
         (want == "shipped" && m.label.rfind("shipped_", 0) == 0);
}

// Every module file an input runs on: of each module, the shipped file, the
// twins of the narrower kernel families that the processor runs, and the
// scalar-only twin (or those ICV_FUZZ_FILES names). A fuzz input means the
// same to the two modules except for the byte order of a text without a
// mark.
inline const std::vector<const module_api *> &module_files() {
  static const std::vector<const module_api *> files = [] {
    std::vector<const module_api *> all;
    for (const bool le : {false, true}) {
      for (const module_api *m : icv_test::module_files_of(le)) {
        if (selected(*m)) {
          all.push_back(m);
        }
      }
    }
    return all;
  }();
  return files;
}

// The exit status of a replay that has nothing to run here, which CTest
// counts as a skip.
constexpr int SKIPPED = 77;

// Loads every file before the first input, so their coverage counters are
// registered from the start, and says which files run and which families do
// not run here; ends the process as skipped where ICV_FUZZ_FILES names only
// a family the processor lacks.
inline void load_all() {
  std::string ran;
  for (const module_api *m : module_files()) {
    if (!m->little_endian) {
      ran += " " + m->label;
    }
  }
  for (const module_api &m : icv_test::module_set_of(false)) {
    if (!m.skip.empty() && selected(m)) {
      std::fprintf(stderr, "skipped %s: %s\n", m.label.c_str(), m.skip.c_str());
    }
  }
  if (module_files().empty()) {
    std::fprintf(stderr, "no module file to run here\n");
    std::exit(SKIPPED);
  }
  std::fprintf(stderr, "module files, of each byte order:%s\n", ran.c_str());
}

[[noreturn]] inline void fail(const std::string &what) {
  std::fprintf(stderr, "module and model disagree:\n%s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Reads the fuzz input front to back; past the end it yields zeros.
class reader {
public:
  reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
  uint8_t byte() {
    if (left_ == 0) {
      return 0;
    }
    --left_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v = v << 8 | byte();
    }
    return v;
  }
  const uint8_t *rest() const { return p_; }
  size_t left() const { return left_; }

private:
  const uint8_t *p_;
  size_t left_;
};

// Behaviour flags from two bytes: each bit of the first nine picks one flag
// of the table, the others add bits outside it.
inline uint32_t decode_flags(reader &r) {
  static const uint32_t table[] = {0x0001, 0x0002, 0x0100, 0x0200, 0x0400,
                                   0x0800, 0x1000, 0x2000, 0x4000};
  const uint32_t bits = uint32_t{r.byte()} | uint32_t{r.byte()} << 8;
  uint32_t f = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    if (bits & (1u << i)) {
      f |= table[i];
    }
  }
  if (bits & 0x200) {
    f |= 0x80000000u;
  }
  if (bits & 0x400) {
    f |= 0x00010004u;
  }
  return f;
}

// Characters for the expanded text form: an input byte below 0x80 is that
// ASCII character, so escapes can be typed as they read; the others are
// characters that exercise the other paths.
inline uint32_t expanded_char(uint8_t b) {
  static const uint32_t odd[] = {
      0xD800,     0xDBFF,     0xDC00,     0xDFFF,     0xFFFE,  0xFFFF,
      0x110000,   0xFFFFFFFF, 0xFFFE0000, 0x0000FEFF, 0xFFFD,  0x10000,
      0x10FFFF,   0x1F600,    0x141,      0x130,      0x10041, 0x110041,
      0xD841,     0xFF41,     0x4E2D,     0x7FF,      0x800,   0xE000,
      0x80000000, 0x00FFFFFF, 0x1FFFE,    0xFDD0,     0x100,   0x3A,
      0x166,      0x1D49};
  if (b < 0x80) {
    return b;
  }
  if (b < 0x80 + 32) {
    return odd[b - 0x80];
  }
  if (b < 0xF0) {
    return 0x20u + (b - 0xA0u) % 95u; // more plain ASCII
  }
  return 0x4E00u + b; // CJK
}

// The text of a fuzz input: the raw bytes, or (mode 1) each byte expanded to
// one character in the given byte order, or (mode 2) a run of each byte.
inline icv_model::bytes decode_text(reader &r, uint8_t mode) {
  icv_model::bytes text;
  const bool le = (mode & 4) != 0;
  auto put = [&](uint32_t v) { icv_test::put_utf32(text, v, le); };
  switch (mode & 3) {
  case 0:
    text.assign(r.rest(), r.rest() + r.left());
    break;
  case 1:
  case 3:
    if (mode & 8) {
      put(0x0000FEFF);
    }
    while (r.left() != 0) {
      put(expanded_char(r.byte()));
    }
    break;
  default:
    // Pairs (count, byte): long runs for the block paths.
    if (mode & 8) {
      put(0x0000FEFF);
    }
    while (r.left() != 0) {
      const uint32_t n = r.byte() % 128u + 1;
      const uint32_t v = expanded_char(r.byte());
      for (uint32_t i = 0; i < n; ++i) {
        put(v);
      }
    }
    break;
  }
  if ((mode & 0x30) != 0 && (mode & 3) != 0) {
    // A cut-short tail of one to three bytes.
    for (uint32_t i = 0; i < (mode >> 4 & 3); ++i) {
      text.push_back(static_cast<unsigned char>(0x41 + i));
    }
  }
  return text;
}

} // namespace icv_fuzz

#endif
