// Error category, names, module and converter of the host library.
#include "host_internal.hpp"

#include "icv_lookup.h"

#include <dlfcn.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <new>

namespace icv::host {

namespace {

// Turns the C interfaces of conversion modules, the dynamic loader and errno into C++ values with
// readable messages. A module is loaded once its file passes a check, and owns the dlopen handle.
// A converter shares that module and owns one conversion handle, which must be closed while the
// module's code is still mapped. Calls into a module clear errno first and save it straight after,
// so that a failure becomes an error code of the host's own category or the generic one. Text from
// outside is escaped before it enters a message.
class host_category final : public std::error_category {
public:
  const char *name() const noexcept override { return "icv-host"; }
  std::string message(int ev) const override {
    return errc_message(static_cast<errc>(ev));
  }
};

// The position at has a meaning only for a bad byte. A code that is not about the name falls
// through to the lookup library's own sentence.
std::string name_problem(icv_lookup_rc rc, std::size_t at) {
  switch (rc) {
  case ICV_LOOKUP_NAME_EMPTY:
    return "it is empty";
  case ICV_LOOKUP_NAME_TOO_LONG:
    return "it is longer than 64 bytes";
  case ICV_LOOKUP_NAME_DOT:
    return "it starts with '.'";
  case ICV_LOOKUP_NAME_BAD_BYTE:
    return "byte " + std::to_string(at) +
           " is not a letter, digit, '.', '_', ':' or '-'";
  default:
    return icv_lookup_strerror(rc);
  }
}

std::error_code errno_code(int e) {
  return std::error_code(e, std::generic_category());
}

} // namespace

const char *errc_message(errc e) noexcept {
  // There is no default label, so a compiler that checks enum switches can point out a code
  // without a sentence. Values cast from a plain int in message() can match no case and reach the
  // last return.
  switch (e) {
  case errc::bad_name:
    return "invalid encoding name";
  case errc::not_found:
    return "conversion not found";
  case errc::ambiguous:
    return "ambiguous module name";
  case errc::bad_alias:
    return "invalid alias";
  case errc::bad_dir:
    return "unusable module directory";
  case errc::load_failed:
    return "module cannot be loaded";
  case errc::missing_symbol:
    return "module lacks an entry point";
  case errc::wrong_version:
    return "module has the wrong interface version";
  case errc::open_failed:
    return "conversion handle cannot be created";
  case errc::path_too_long:
    return "path too long";
  case errc::io_error:
    return "read error";
  }
  return "unknown error";
}

const std::error_category &category() noexcept {
  // Error codes compare their categories by address, so every code must refer to this one object.
  // As a local static it is built on first use, even when that comes during another file's static
  // initialisation.
  static const host_category cat;
  return cat;
}

std::error_code make_error_code(errc e) noexcept {
  return std::error_code(static_cast<int>(e), category());
}

namespace {

// Length of the valid UTF-8 sequence at the start of s (shortest form, no
// surrogate, at most U+10FFFF), with its value in cp; 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, char32_t &cp) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. s must not be
  // empty, as its first byte is read before any length test.
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char b0 = byte(0);
  std::size_t n;
  char32_t min;
  // The lead byte gives the length, the first bits of the value and the least value that needs
  // this length. 0xC0 and 0xC1 are left out because they could only begin overlong forms, and 0xF5
  // upwards because they exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  // Length alone does not rule out an overlong form: E0 80 80 gets here with cp 0, below the
  // minimum 0x800. On failure cp may hold a partial value, so callers must test the length first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

} // namespace

std::string escaped(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  // Characters beyond ASCII are shown only where the terminal is taken to
  // read UTF-8, and only those the locale calls printable (no C1 controls).
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The quote and the backslash are escaped too, so the result can stand between quotes and a
    // literal "\x" in the input cannot be mistaken for an escape made here.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += s[i++];
      continue;
    }
    char32_t cp = 0;
    const std::size_t n =
        utf8 && c >= 0x80 ? utf8_sequence(s.substr(i), cp) : 0;
    if (n > 0 && std::iswprint(static_cast<std::wint_t>(cp)) != 0) {
      out += s.substr(i, n);
      i += n;
      continue;
    }
    // Only one byte is escaped before the scan resumes, so a broken sequence does not swallow a
    // good character after it. A newline comes out as \x0A.
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0xF];
    ++i;
  }
  return out;
}

std::string quoted(std::string_view s) { return '"' + escaped(s) + '"'; }

std::error_code check_name(std::string_view name, std::string *message) {
  std::size_t at = 0;
  // The name is passed with its length, since a string_view need not end in a null byte. Success
  // is the empty error code, which tests as false, so callers read a true result as a bad name.
  icv_lookup_rc rc = icv_name_check(name.data(), name.size(), &at);
  if (rc == ICV_LOOKUP_OK) {
    return {};
  }
  if (message != nullptr) {
    *message =
        "invalid encoding name " + quoted(name) + ": " + name_problem(rc, at);
  }
  return make_error_code(errc::bad_name);
}

bool trusted_process() noexcept { return icv_untrusted_process() == 0; }

std::string default_module_dir() {
  char dir[ICV_LOOKUP_PATH_MAX];
  // Any function of this library locates the library file itself.
  if (icv_dir_of_object(reinterpret_cast<const void *>(&default_module_dir),
                        "icv", dir, sizeof dir) != ICV_LOOKUP_OK) {
    return {};
  }
  return dir;
}

// ---------------------------------------------------------------- module

module::module(void *dl, std::string path, const entry_points &e) :dl_(dl),
    path_(std::move(path)), entries_(e) {}

// Every function pointer in entries_ points into this mapping and dies with it. Converters
// therefore hold a shared_ptr to the module.
module::~module() { dlclose(dl_); }

namespace {

// fn is left untouched when the symbol is absent. The cast from an object pointer to a function
// pointer is one that POSIX systems with dlsym support.
template <class F> bool resolve_symbol(void *dl, const char *name, F &fn) {
  void *sym = dlsym(dl, name);
  if (sym == nullptr) {
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

} // namespace

result<std::shared_ptr<const module>> module::load(const std::string &path) {
  if (path.empty() || path[0] != '/') {
    // A bare or relative name would make dlopen search elsewhere.
    return fail(errc::bad_dir,
                "module path " + quoted(path) + " is not absolute");
  }
  // A file the dynamic loader would crash on (cut short) is refused first.
  char defect[256];
  if (icv_check_module_file(path.c_str(), defect, sizeof defect) !=
      ICV_LOOKUP_OK) {
    return fail(errc::load_failed,
                "cannot load module " + escaped(path) + ": " + defect);
  }
  // RTLD_NOW makes unresolved references fail here instead of at a later call. RTLD_LOCAL keeps
  // the symbols of one module from serving others, which matters as all modules export the same
  // names.
  void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char *why = dlerror();
    return fail(errc::load_failed,
                "cannot load module " + escaped(path) + ": " +
                    escaped(why != nullptr ? why : "unknown"));
  }
  entry_points e;
  // The chain stops at the first absent symbol, and that name alone is reported.
  const char *missing = nullptr;
  if (!resolve_symbol(dl, "_icv_open", e.open)) {
    missing = "_icv_open";
  } else if (!resolve_symbol(dl, "_icv_open_attr", e.open_attr)) {
    missing = "_icv_open_attr";
  } else if (!resolve_symbol(dl, "_icv_close", e.close)) {
    missing = "_icv_close";
  } else if (!resolve_symbol(dl, "_icv_iconv", e.iconv)) {
    missing = "_icv_iconv";
  } else if (!resolve_symbol(dl, "_icv_iconvctl", e.iconvctl)) {
    missing = "_icv_iconvctl";
  } else if (!resolve_symbol(dl, "_icv_iconvstr", e.iconvstr)) {
    missing = "_icv_iconvstr";
  }
  // The version is a data object, not a function, so its address is looked up directly and not
  // kept among the entry points.
  const void *version = missing ? nullptr : dlsym(dl, "_lib_version");
  if (missing == nullptr && version == nullptr) {
    missing = "_lib_version";
  }
  if (missing != nullptr) {
    dlclose(dl);
    return fail(errc::missing_symbol, "module " + escaped(path) +
                                          " lacks the entry point " + missing);
  }
  // The number is copied out now because its address is inside the module, and the message below
  // is built after dlclose has unmapped it.
  const std::int32_t v = *static_cast<const std::int32_t *>(version);
  if (v != ICV_INTERFACE_VERSION) {
    dlclose(dl);
    return fail(errc::wrong_version, "module " + escaped(path) +
                                         " has interface version " +
                                         std::to_string(v) + ", expected " +
                                         std::to_string(ICV_INTERFACE_VERSION));
  }
  // From here the module's destructor closes dl. Until this point each failing exit has to do it
  // by hand.
  return std::shared_ptr<const module>(new module(dl, path, e));
}

// ------------------------------------------------------------- converter

converter::converter(std::shared_ptr<const module> m, icv_state *h) noexcept
    : mod_(std::move(m)), handle_(h) {}

// The source is left with a null handle, so its destructor closes nothing. It has no module either
// and must not convert or reset until it is assigned to.
converter::converter(converter &&other) noexcept
    : mod_(std::move(other.mod_)),
      handle_(std::exchange(other.handle_, nullptr)), offset_(other.offset_) {}

converter &converter::operator=(converter &&other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      mod_->entries().close(handle_);
    }
    // The old module may go only after its handle is closed.
    mod_ = std::move(other.mod_);
    handle_ = std::exchange(other.handle_, nullptr);
    offset_ = other.offset_;
  }
  return *this;
}

// The handle is closed in the body, before the members are destroyed, so the module is still
// loaded when its close function runs.
converter::~converter() {
  if (handle_ != nullptr) {
    mod_->entries().close(handle_);
  }
}

result<converter> converter::open(std::shared_ptr<const module> m,
                                  std::uint32_t flags) {
  // Cleared so that an old errno is not taken for the cause. If the module sets none, ENOMEM
  // stands in.
  errno = 0;
  icv_state *h =
      m->entries().open_attr(static_cast<std::int32_t>(flags), nullptr);
  if (h == ICV_BAD_HANDLE || h == nullptr) {
    const int e = errno != 0 ? errno : ENOMEM;
    return fail(errc::open_failed, "cannot create a conversion handle of " +
                                       escaped(m->path()) + ": " +
                                       std::strerror(e));
  }
  return converter(std::move(m), h);
}

step converter::convert(std::span<const std::byte> in,
                        std::span<std::byte> out) {
  step s;
  if (in.empty()) {
    s.offset = offset_;
    return s; // a null input pointer would ask for a reset
  }
  // The module never writes through the input pointer.
  char *ip = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
  char *op = reinterpret_cast<char *>(out.data());
  std::size_t il = in.size(), ol = out.size();
  errno = 0;
  // The call moves the pointers and lowers the two lengths as it goes, also when it fails, so
  // progress is taken from what is left: 12 bytes in with il at 4 means 8 consumed.
  const std::size_t r = mod_->entries().iconv(handle_, &ip, &il, &op, &ol);
  const int e = errno;
  s.consumed = in.size() - il;
  s.written = out.size() - ol;
  offset_ += s.consumed;
  // The offset counts input bytes since the last reset. After an error it is the position at which
  // the module stopped, not the start of this piece.
  s.offset = offset_;
  if (r == static_cast<std::size_t>(-1)) {
    // An error code of zero would read as success, so a failure without errno is reported as
    // EINVAL.
    s.error = errno_code(e != 0 ? e : EINVAL);
  } else {
    s.replacements = r;
  }
  return s;
}

void converter::reset() {
  // By the iconv convention, null pointers put the handle back in its initial state. The offset
  // restarts with it, so the next text counts from zero.
  mod_->entries().iconv(handle_, nullptr, nullptr, nullptr, nullptr);
  offset_ = 0;
}

result<std::int32_t> converter::control(std::int32_t request,
                                        std::int32_t arg) {
  errno = 0;
  // arg is this function's own copy. The module may write its answer there, and that is what a get
  // request returns.
  if (mod_->entries().iconvctl(handle_, request, &arg) != 0) {
    const int e = errno != 0 ? errno : EINVAL;
    return failure{errno_code(e), "control request " + std::to_string(request) +
                                      " refused: " + std::strerror(e)};
  }
  return arg;
}

result<std::uint32_t> converter::flags() {
  auto r = control(ICV_CTL_GET_FLAGS, 0);
  if (!r) {
    return r.error();
  }
  return static_cast<std::uint32_t>(*r);
}

std::error_code converter::set_flags(std::uint32_t flags) {
  auto r = control(ICV_CTL_SET_FLAGS, static_cast<std::int32_t>(flags));
  return r ? std::error_code{} : r.error().code;
}

oneshot convert_all(const module &m, std::span<const std::byte> in,
                    std::uint32_t flags) {
  oneshot o;
  // Room for the worst case of a module of this kind: every input byte out
  // again, plus one replacement for a cut-short tail. Grown on E2BIG for
  // modules that expand more.
  std::size_t room = in.size() + 16;
  // Each round converts the whole input again with fresh lengths, as no handle carries state
  // between rounds. For 100 input bytes the room is 116, then 232, then 464.
  for (;;) {
    try {
      o.output.resize(room);
    } catch (const std::bad_alloc &) {
      o.output.clear();
      o.error = errno_code(ENOMEM);
      return o;
    }
    std::size_t il = in.size(), ol = room;
    errno = 0;
    const std::size_t r =
        m.entries().iconvstr(reinterpret_cast<const char *>(in.data()), &il,
                             reinterpret_cast<char *>(o.output.data()), &ol,
                             static_cast<std::int32_t>(flags));
    const int e = errno;
    // The bound keeps the doubling from overflowing. At or beyond it E2BIG is reported like other
    // errors.
    if (r == static_cast<std::size_t>(-1) && e == E2BIG &&
        room < SIZE_MAX / 4) {
      room *= 2;
      continue;
    }
    // The unused room is cut off. Output and consumed count are set on failure as well, so the
    // caller gets what was converted before the stop.
    o.output.resize(room - ol);
    o.consumed = in.size() - il;
    if (r == static_cast<std::size_t>(-1)) {
      o.error = errno_code(e != 0 ? e : EINVAL);
    } else {
      o.replacements = r;
    }
    return o;
  }
}

} // namespace icv::host
