// Test access to the built module through dlopen/dlsym, loaded once per
// process exactly as a host loads it.
#ifndef ICV_TEST_MODULE_H
#define ICV_TEST_MODULE_H

#include <icv/icv.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace icv_test {

struct module_api {
  void *dl = nullptr;
  std::string path;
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

inline std::string module_path() {
  const char *env = std::getenv("ICV_TEST_MODULE");
  return env != nullptr && *env != '\0' ? env : ICV_MODULE_PATH;
}

template <typename T> T must_resolve(void *dl, const char *name) {
  void *sym = dlsym(dl, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "module lacks %s\n", name);
    std::abort();
  }
  return reinterpret_cast<T>(sym);
}

// The loaded module; a load failure ends the test process with a message.
inline const module_api &mod() {
  static const module_api api = [] {
    module_api a;
    a.path = module_path();
    a.dl = dlopen(a.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (a.dl == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", a.path.c_str(), dlerror());
      std::abort();
    }
    a.lib_version = must_resolve<const int32_t *>(a.dl, "_lib_version");
    a.open = must_resolve<decltype(a.open)>(a.dl, "_icv_open");
    a.open_attr = must_resolve<decltype(a.open_attr)>(a.dl, "_icv_open_attr");
    a.close = must_resolve<decltype(a.close)>(a.dl, "_icv_close");
    a.iconv = must_resolve<decltype(a.iconv)>(a.dl, "_icv_iconv");
    a.iconvctl = must_resolve<decltype(a.iconvctl)>(a.dl, "_icv_iconvctl");
    a.iconvstr = must_resolve<decltype(a.iconvstr)>(a.dl, "_icv_iconvstr");
    a.flag_action =
        must_resolve<decltype(a.flag_action)>(a.dl, "_icv_flag_action");
    a.ciconvstr = must_resolve<decltype(a.ciconvstr)>(a.dl, "_icv_ciconvstr");
    a.ucs_restore_hex =
        must_resolve<decltype(a.ucs_restore_hex)>(a.dl, "_icv_ucs_restore_hex");
    a.restore_hex =
        must_resolve<decltype(a.restore_hex)>(a.dl, "_icv_restore_hex");
    return a;
  }();
  return api;
}

} // namespace icv_test

#endif
