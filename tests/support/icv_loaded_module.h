// A module file loaded with dlopen, as a host loads it, and the two files
// every check can run against: the shipped module under test and its
// scalar-only twin, loaded side by side. Which of the two modules is under
// test, the big-endian or the little-endian one, is the process's choice
// (module_under_test); ICV_TEST_MODULE and ICV_TEST_MODULE_SCALAR replace
// their paths at run time (for instance for a cross-built module).
#ifndef ICV_TEST_LOADED_MODULE_H
#define ICV_TEST_LOADED_MODULE_H

#include <icv/icv.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace icv_test {

struct module_api {
  std::string path;
  bool little_endian = false; // its default byte order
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
  const char *path = le ? ICV_MODULE_LE_PATH : ICV_MODULE_PATH;
  const char *scalar = le ? ICV_MODULE_LE_SCALAR_PATH : ICV_MODULE_SCALAR_PATH;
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

inline std::string scalar_module_path() {
  return module_under_test().scalar_path;
}

// The shipped file and the scalar-only twin of the module of default order
// `le`, each loaded on first use.
inline const module_api &shipped_of(bool le) {
  if (le) {
    static const module_api m = load_module(kind_of(true).path, true);
    return m;
  }
  static const module_api m = load_module(kind_of(false).path, false);
  return m;
}

inline const module_api &scalar_twin_of(bool le) {
  if (le) {
    static const module_api m = load_module(kind_of(true).scalar_path, true);
    return m;
  }
  static const module_api m = load_module(kind_of(false).scalar_path, false);
  return m;
}

// The shipped module under test and its scalar-only twin.
inline const module_api &shipped() {
  return shipped_of(little_endian_under_test());
}

inline const module_api &scalar_twin() {
  return scalar_twin_of(little_endian_under_test());
}

inline std::vector<const module_api *> both_modules() {
  return {&shipped(), &scalar_twin()};
}

} // namespace icv_test

#endif
