// A module file loaded with dlopen, as a host loads it, and the files every
// check can run against: the shipped module under test, the twins that run
// each narrower kernel family (capped builds of the same sources, in
// lib/icv-<family>/), and the scalar-only twin, loaded side by side. Which of
// the two modules is under test, the big-endian or the little-endian one, is
// the process's choice (module_under_test); ICV_TEST_MODULE and
// ICV_TEST_MODULE_SCALAR replace the paths of its shipped file and scalar-only
// twin at run time (for instance for a cross-built module).
#ifndef ICV_TEST_LOADED_MODULE_H
#define ICV_TEST_LOADED_MODULE_H

#include <icv/icv.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include "cpu_features.h"
#endif

namespace icv_test {

struct module_api {
  std::string path;
  bool little_endian = false; // its default byte order
  // The kernel family it runs on this processor ("avx512", "avx2", "sse2",
  // "neon", "portable" or "scalar"), and how test names show the file:
  // "shipped_<family>" for the shipped file, the family for a twin.
  std::string family;
  std::string label;
  // Why it does not run here (the processor lacks the family), or empty; such
  // an entry names a family that no file can run, and loads nothing.
  std::string skip;
  // The family its resolver chose, as the twins report it; null elsewhere.
  const char *(*kernel_family)() = nullptr;
  const int32_t *lib_version = nullptr;
  decltype(&_icv_open) open = nullptr;
  decltype(&_icv_open_attr) open_attr = nullptr;
  decltype(&_icv_close) close = nullptr;
  decltype(&_icv_iconv) iconv = nullptr;
  decltype(&_icv_iconvctl) iconvctl = nullptr;
  decltype(&_icv_iconvstr) iconvstr = nullptr;
  decltype(&_icv_flag_action) flag_action = nullptr;
  decltype(&_icv_ciconvstr) ciconvstr = nullptr;
  decltype(&_icv_ucs_restore_hex) ucs_restore_hex = nullptr;
  decltype(&_icv_restore_hex) restore_hex = nullptr;
};

template <typename T>
T resolve(void *dl, const std::string &path, const char *name) {
  void *sym = dlsym(dl, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "%s lacks %s\n", path.c_str(), name);
    std::abort();
  }
  return reinterpret_cast<T>(sym);
}

// Loads the module file at `path`, whose default byte order is little-endian
// or not; a load failure ends the process with a message. The file stays
// loaded for the life of the process.
inline module_api load_module(const std::string &path,
                              bool little_endian = false) {
  module_api a;
  a.path = path;
  a.little_endian = little_endian;
  void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
  a.lib_version = resolve<const int32_t *>(dl, path, "_lib_version");
  a.open = resolve<decltype(a.open)>(dl, path, "_icv_open");
  a.open_attr = resolve<decltype(a.open_attr)>(dl, path, "_icv_open_attr");
  a.close = resolve<decltype(a.close)>(dl, path, "_icv_close");
  a.iconv = resolve<decltype(a.iconv)>(dl, path, "_icv_iconv");
  a.iconvctl = resolve<decltype(a.iconvctl)>(dl, path, "_icv_iconvctl");
  a.iconvstr = resolve<decltype(a.iconvstr)>(dl, path, "_icv_iconvstr");
  a.flag_action =
      resolve<decltype(a.flag_action)>(dl, path, "_icv_flag_action");
  a.ciconvstr = resolve<decltype(a.ciconvstr)>(dl, path, "_icv_ciconvstr");
  a.ucs_restore_hex =
      resolve<decltype(a.ucs_restore_hex)>(dl, path, "_icv_ucs_restore_hex");
  a.restore_hex =
      resolve<decltype(a.restore_hex)>(dl, path, "_icv_restore_hex");
  a.kernel_family =
      reinterpret_cast<const char *(*)()>(dlsym(dl, "_icv_test_kernel_family"));
  return a;
}

// The path in the environment variable `env` if set, else `fallback`.
inline std::string path_from_env(const char *env, const char *fallback) {
  const char *value = std::getenv(env);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// One of the two modules built from the same source, which differ only in
// the byte order of a text without a byte-order mark.
struct module_kind {
  bool little_endian;      // its default byte order
  std::string path;        // the shipped module file
  std::string scalar_path; // its scalar-only twin
};

// Whether the module a test process checks is the little-endian one:
// ICV_TEST_MODULE_ORDER is "be" (the default) or "le".
inline bool little_endian_under_test() {
  static const bool le = [] {
    const std::string order = path_from_env("ICV_TEST_MODULE_ORDER", "be");
    if (order != "be" && order != "le") {
      std::fprintf(stderr, "ICV_TEST_MODULE_ORDER is be or le, not %s\n",
                   order.c_str());
      std::abort();
    }
    return order == "le";
  }();
  return le;
}

// The module of default order `le`. ICV_TEST_MODULE and
// ICV_TEST_MODULE_SCALAR replace the two paths of the module under test.
inline module_kind kind_of(bool le) {
  const bool tested = le == little_endian_under_test();
  const char *path = le ? ICV_TEST_MODULE_LE_FILE : ICV_TEST_MODULE_FILE;
  const char *scalar = le ? ICV_TEST_SCALAR_LE_FILE : ICV_TEST_SCALAR_FILE;
  return module_kind{le, tested ? path_from_env("ICV_TEST_MODULE", path) : path,
                     tested ? path_from_env("ICV_TEST_MODULE_SCALAR", scalar)
                            : scalar};
}

// The module a test process checks.
inline const module_kind &module_under_test() {
  static const module_kind k = kind_of(little_endian_under_test());
  return k;
}

inline std::string module_path() { return module_under_test().path; }

// The kernel families, widest first, as the modules and test names spell
// them. A module file runs the widest its processor has, up to its cap.
inline std::string hardware_family() {
#if defined(__x86_64__)
  switch (icv::cpu::detect_hardware()) {
  case icv::cpu::level::avx512:
    return "avx512";
  case icv::cpu::level::avx2:
    return "avx2";
  case icv::cpu::level::sse2:
    break;
  }
  return "sse2";
#elif defined(__aarch64__) && defined(__ARM_NEON) &&                           \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "neon";
#else
  return "portable";
#endif
}

// The x86-64 families in order of width, for capping one by another.
inline int x86_rank(const std::string &family) {
  return family == "avx512" ? 3
         : family == "avx2" ? 2
         : family == "sse2" ? 1
                            : 0;
}

// The family a module file capped at `level` (a build's vector level: auto,
// avx2, sse2, portable, or scalar for a scalar-only build) runs here.
inline std::string family_at_level(const std::string &level) {
  const std::string hw = hardware_family();
  if (level == "scalar" || level == "portable") {
    return level;
  }
  if (x86_rank(level) != 0 && x86_rank(level) < x86_rank(hw)) {
    return level;
  }
  return hw;
}

// The families of the capped twins this build makes.
inline std::vector<std::string> twin_families() {
  std::vector<std::string> families;
  std::istringstream words(ICV_TEST_TWIN_FAMILIES);
  for (std::string f; words >> f;) {
    families.push_back(f);
  }
  return families;
}

// What the processor lacks to run `family`, in a sentence for a skip message;
// empty where it runs it.
inline std::string lacking(const std::string &family) {
  if (family == "avx512" && hardware_family() != "avx512") {
    return "the AVX-512 kernel did not run: this processor lacks AVX-512 "
           "BW, VL, VBMI or VBMI2, or the OS does not save their state";
  }
  if (family == "avx2" && x86_rank(hardware_family()) < 2) {
    return "the AVX2 kernel did not run: this processor lacks AVX2, BMI1 or "
           "BMI2, or the OS does not save their state";
  }
  return "";
}

// The twin of the module of default order `le` in lib/icv-<dir>/.
inline std::string twin_path(bool le, const std::string &dir) {
  const std::string shipped =
      le ? ICV_TEST_MODULE_LE_FILE : ICV_TEST_MODULE_FILE;
  const std::string file = shipped.substr(shipped.find_last_of('/') + 1);
  return std::string(ICV_TEST_LIB_DIR) + "/icv-" + dir + "/" + file;
}

// Every module file of the module of default order `le` that a check can
// take, each loaded once: the shipped file, the twins of the narrower
// families, the scalar-only twin, and, for a family that no file runs here
// (AVX-512 on a processor without it), an entry that says why and loads
// nothing. Test names follow this order.
inline const std::vector<module_api> &module_set_of(bool le) {
  static const auto make = [](bool little) {
    const module_kind kind = kind_of(little);
    std::vector<module_api> set;
    module_api shipped = load_module(kind.path, little);
    shipped.family = family_at_level(ICV_TEST_SHIPPED_LEVEL);
    shipped.label = "shipped_" + shipped.family;
    set.push_back(shipped);
    for (const std::string &family : twin_families()) {
      module_api twin;
      twin.path = twin_path(little, family);
      twin.little_endian = little;
      twin.skip = lacking(family);
      if (twin.skip.empty()) {
        twin = load_module(twin.path, little);
      }
      twin.family = family;
      twin.label = family;
      set.push_back(twin);
    }
    module_api scalar = load_module(kind.scalar_path, little);
    scalar.family = "scalar";
    scalar.label = "scalar";
    set.push_back(scalar);
#if defined(__x86_64__)
    if (shipped.family != "avx512") {
      module_api none;
      none.family = "avx512";
      none.label = "avx512";
      none.skip = lacking("avx512");
      if (none.skip.empty()) {
        none.skip = std::string("the AVX-512 kernel did not run: this build "
                                "caps the modules at ") +
                    ICV_TEST_SHIPPED_LEVEL;
      }
      set.push_back(none);
    }
#endif
    return set;
  };
  if (le) {
    static const std::vector<module_api> set = make(true);
    return set;
  }
  static const std::vector<module_api> set = make(false);
  return set;
}

inline const module_api &shipped_of(bool le) { return module_set_of(le)[0]; }

// The shipped module under test.
inline const module_api &shipped() {
  return shipped_of(little_endian_under_test());
}

// Every entry of the module under test's set, those that do not run here
// included, as the parameter of the checks that run on every kernel family.
inline std::vector<const module_api *> module_params() {
  std::vector<const module_api *> all;
  for (const module_api &m : module_set_of(little_endian_under_test())) {
    all.push_back(&m);
  }
  return all;
}

// The files of the module of default order `le` that run here.
inline std::vector<const module_api *> module_files_of(bool le) {
  std::vector<const module_api *> files;
  for (const module_api &m : module_set_of(le)) {
    if (m.skip.empty()) {
      files.push_back(&m);
    }
  }
  return files;
}

// The file a parameterised check runs on while it runs (module_test), which
// the helpers that take no module argument use; null outside such a check.
inline const module_api *&current_module() {
  static const module_api *m = nullptr;
  return m;
}

} // namespace icv_test

#endif
