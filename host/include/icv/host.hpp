// icv/host.hpp - loading code-conversion modules and converting through them.
//
// A loader finds the module file "FROM+TO.so" of a conversion on its search
// path (a directory the caller names, then the absolute entries of the
// environment variable ICV_MODULE_PATH unless the process is privileged,
// then the default directory "icv" beside this library), opens it with
// dlopen by its absolute path, resolves the entry points and checks the
// interface version. A loaded module is shared by every converter made from
// it and unloaded when the last one goes.
//
// Errors are values: a result<T> holds either the value or a failure (an
// error code plus a sentence naming what went wrong). Nothing here prints,
// throws on purpose or aborts. A text that arrives in pieces goes through a
// converter by way of a feeder (icv/feeder.hpp).
#ifndef ICV_HOST_HPP
#define ICV_HOST_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "icv/host.hpp needs C++20 or later (-std=c++20); C code uses icv/host.h"
#endif

#include <icv/host.h> // ICV_HOST_API; the C face of this library
#include <icv/icv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace icv::host {

// Failures of finding and loading modules. Conversion errors use the
// generic category instead: std::errc::argument_list_too_long (E2BIG),
// std::errc::illegal_byte_sequence (EILSEQ), std::errc::invalid_argument
// (EINVAL, a cut-short character).
enum class errc {
  bad_name = 1,   // an encoding name breaks the name rules
  not_found,      // no module for the conversion on the search path
  ambiguous,      // module files that differ only in case
  bad_alias,      // an alias line whose target breaks the name rules
  bad_dir,        // a directory the caller named is not usable
  load_failed,    // not a loadable module file, or dlopen refused it
  missing_symbol, // the module lacks an entry point the host needs
  wrong_version,  // the module's _lib_version is not 1
  open_failed,    // _icv_open_attr failed
  path_too_long,  // a path does not fit
  io_error,       // an alias list cannot be read, is not a regular file
                  // or is larger than 64 KiB
};

ICV_HOST_API const std::error_category &category() noexcept;
ICV_HOST_API std::error_code make_error_code(errc e) noexcept;

} // namespace icv::host

template <> struct std::is_error_code_enum<icv::host::errc> : std::true_type {};

namespace icv::host {

// What went wrong: the code to test, and a sentence for people (no program
// name, no trailing newline).
struct failure {
  std::error_code code;
  std::string message;
};

// Either a T or a failure.
template <class T> class result {
public:
  result(T value) : v_(std::move(value)) {}
  result(failure f) : v_(std::move(f)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only when ok().
  T &value() & { return *std::get_if<0>(&v_); }
  const T &value() const & { return *std::get_if<0>(&v_); }
  T &&value() && { return std::move(*std::get_if<0>(&v_)); }
  T *operator->() { return std::get_if<0>(&v_); }
  const T *operator->() const { return std::get_if<0>(&v_); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }

  // Only when !ok().
  const failure &error() const { return *std::get_if<1>(&v_); }

private:
  std::variant<T, failure> v_;
};

// The entry points a host calls, resolved at load.
struct entry_points {
  decltype(&_icv_open) open = nullptr;
  decltype(&_icv_open_attr) open_attr = nullptr;
  decltype(&_icv_close) close = nullptr;
  decltype(&_icv_iconv) iconv = nullptr;
  decltype(&_icv_iconvctl) iconvctl = nullptr;
  decltype(&_icv_iconvstr) iconvstr = nullptr;
};

// A loaded module file. Not copyable or movable: it is shared through
// std::shared_ptr and unloaded (dlclose) when the last owner lets go.
class ICV_HOST_API module {
public:
  // Checks that the file at the absolute path is a regular file holding a
  // shared object of this machine that lies whole within the file and
  // whose dynamic section points only into its loaded segments (a file cut
  // short or damaged so would crash the dynamic loader), loads it with
  // dlopen(RTLD_NOW | RTLD_LOCAL), resolves every entry point of
  // entry_points and _lib_version, and checks that _lib_version is
  // ICV_INTERFACE_VERSION. Fails with bad_dir (path not absolute),
  // load_failed (naming the file's defect, or with dlopen's message),
  // missing_symbol (naming the first missing one) or wrong_version (naming
  // the version found).
  // Each call loads anew; a loader shares what it loaded.
  static result<std::shared_ptr<const module>> load(const std::string &path);

  ~module();
  module(const module &) = delete;
  module &operator=(const module &) = delete;

  const std::string &path() const noexcept { return path_; }
  const entry_points &entries() const noexcept { return entries_; }

private:
  module(void *dl, std::string path, const entry_points &e);
  void *dl_;
  std::string path_;
  entry_points entries_;
};

// Outcome of one streaming call.
struct step {
  std::size_t consumed = 0; // input bytes used by this call
  std::size_t written = 0;  // output bytes stored by this call
  std::size_t replacements =
      0;                    // U+FFFD written in place of bad input (0 on error)
  std::error_code error;    // empty, or E2BIG / EILSEQ / EINVAL (generic)
  std::uint64_t offset = 0; // input offset from the start of the text
                            // where the call stopped: on error, the
                            // offending character
};

// Outcome of a one-shot conversion of a whole buffer.
struct oneshot {
  std::vector<std::byte> output; // what was written, even on error
  std::size_t consumed = 0;      // input bytes converted (text before a null
                                 // character, unless ICV_FLAG_IGNORE_NULL)
  std::size_t replacements = 0;  // U+FFFD written (0 on error)
  std::error_code error;         // empty, or ENOMEM / EILSEQ / EINVAL
};

// One conversion handle: created with _icv_open_attr, released with
// _icv_close. Holds its module loaded. Movable, not copyable; a moved-from
// converter may only be destroyed or assigned to.
class ICV_HOST_API converter {
public:
  // Creates a handle with the initial behaviour flags (all 32 bits passed).
  // Fails with open_failed (the module's errno in the message).
  static result<converter> open(std::shared_ptr<const module> m,
                                std::uint32_t flags = 0);

  converter(converter &&other) noexcept;
  converter &operator=(converter &&other) noexcept;
  ~converter();
  converter(const converter &) = delete;
  converter &operator=(const converter &) = delete;

  // Converts whole characters from in into out. Empty input does nothing
  // (it is not a reset). E2BIG means the next character did not fit (writes
  // are all-or-nothing, so some room may be left): make room and call again
  // with the rest. EILSEQ and EINVAL leave consumed on the bad character.
  step convert(std::span<const std::byte> in, std::span<std::byte> out);

  // Starts a new text: the next input is examined for a byte-order mark
  // again and offsets count from 0. Flags are kept.
  void reset();

  // Bytes consumed since open or the last reset.
  std::uint64_t offset() const noexcept { return offset_; }

  // The behaviour flags through the control requests.
  result<std::uint32_t> flags();
  std::error_code set_flags(std::uint32_t flags);

  // Any control request: returns the argument the module left, or the
  // error (EINVAL undefined request, ENOTSUP refused).
  result<std::int32_t> control(std::int32_t request, std::int32_t arg);

  const std::shared_ptr<const module> &owner() const noexcept { return mod_; }

private:
  converter(std::shared_ptr<const module> m, icv_state *h) noexcept;
  std::shared_ptr<const module> mod_;
  icv_state *handle_ = nullptr;
  std::uint64_t offset_ = 0;
};

// One-shot conversion of a whole buffer through the module's _icv_iconvstr.
// Only ICV_FLAG_IGNORE_NULL and ICV_FLAG_REPLACE_INVALID of flags count.
// The output buffer is sized for the input (and grown should a module need
// more); no memory for it is reported as ENOMEM.
ICV_HOST_API oneshot convert_all(const module &m, std::span<const std::byte> in,
                                 std::uint32_t flags = 0);

// Where a directory of the search path came from. One named by several
// sources counts as the first of module_dir, default_dir and environment.
enum class dir_origin {
  module_dir,  // search_options::module_dir
  environment, // an entry of ICV_MODULE_PATH
  default_dir, // search_options::default_dir, or default_module_dir()
};

// Where a conversion was found.
struct resolved {
  std::string path;     // absolute path of the module file
  std::string from, to; // names after alias resolution
  std::size_t dir_index = 0;
};

// What one module directory holds.
struct directory_listing {
  struct conversion {
    std::string from, to, file;
  };
  struct alias {
    std::string name, target;
    unsigned line = 0;
    bool valid = true; // both names follow the name rules
  };
  std::string dir;
  dir_origin origin = dir_origin::default_dir;
  bool readable = false; // false when the directory cannot be opened
  std::vector<conversion> conversions; // in order of from, to and file
  std::vector<alias> aliases;          // in the order of the alias list
  std::string bridge; // path of the glibc iconv bridge when dir holds it (a
                      // regular file, or a link to one), else empty
};

struct search_options {
  std::string module_dir;      // searched first when not empty; may be relative
  bool use_environment = true; // read ICV_MODULE_PATH (never when privileged)
  std::string default_dir;     // when empty: default_module_dir()
};

// Finds, loads and shares modules. Copies share the same loaded modules.
class ICV_HOST_API loader {
public:
  // Builds the search path. Fails with bad_dir when module_dir is not an
  // existing directory.
  static result<loader> create(const search_options &opts = {});

  // The absolute directories searched, in order.
  const std::vector<std::string> &search_path() const noexcept { return dirs_; }

  // Where search_path()[index] came from (index must be in range).
  dir_origin origin(std::size_t index) const noexcept {
    return origins_[index];
  }

  // Entries of ICV_MODULE_PATH left out for being too long to hold a module
  // (longer than max_dir_length bytes).
  std::size_t too_long_entries() const noexcept { return too_long_; }
  static constexpr std::size_t max_dir_length = 3962;

  // Checks both names (bad_name, naming the rule broken), applies aliases
  // (bad_alias; io_error, naming the alias list that cannot be used) and
  // finds the module file (not_found, ambiguous). No file is
  // touched before both names are checked.
  result<resolved> resolve(std::string_view from, std::string_view to) const;

  // resolve, then the module loaded by this loader for that file (shared
  // while any converter holds it), or module::load.
  result<std::shared_ptr<const module>> load(std::string_view from,
                                             std::string_view to);

  // load, then converter::open.
  result<converter> open(std::string_view from, std::string_view to,
                         std::uint32_t flags = 0);

  // The conversion files, aliases and glibc bridge of each directory of the
  // search path.
  std::vector<directory_listing> list() const;

private:
  struct cache;
  loader(std::vector<std::string> dirs, std::vector<dir_origin> origins,
         std::size_t too_long, std::shared_ptr<cache> c);
  std::vector<std::string> dirs_;
  std::vector<dir_origin> origins_;
  std::size_t too_long_ = 0;
  std::shared_ptr<cache> cache_;
};

// A name on the search path that someone who typed another one may have
// meant, and what the module of that name does, for people.
struct name_suggestion {
  std::string name;  // as listed: a conversion's name or an alias
  std::string about; // how it reads a text (byte order, marks), or empty
};

// Which side of a conversion a name is for.
enum class name_side { source, target };

// The names of listed (see loader::list()) that name may have meant: those
// equal to it once case and the punctuation "-_.:" are set aside, and for
// the names other tools give UTF-32 (UTF-32LE, UTF-32BE, UCS-4, UCS-4LE,
// WCHAR_T, ...) the module that reads such a text, when it is listed.
// Source names are compared with the conversions' sources and the aliases,
// target names with the conversions' targets. A name that is listed itself
// has no suggestions.
ICV_HOST_API std::vector<name_suggestion>
suggest_names(const std::vector<directory_listing> &listed,
              std::string_view name, name_side side);

// The source name of the module that reads UTF-32 in the given byte order
// when no mark says otherwise, if listed has it, else "".
ICV_HOST_API std::string
source_for_byte_order(const std::vector<directory_listing> &listed,
                      bool little_endian);

// The directory "icv" beside the file that holds this library (the same
// relative place in the build tree and in an installed tree), or "" when it
// cannot be found.
ICV_HOST_API std::string default_module_dir();

// False in a set-user-ID, set-group-ID or otherwise privileged process,
// where environment variables and user-named directories must not choose
// the code that is loaded.
ICV_HOST_API bool trusted_process() noexcept;

// A name that came from a user (an encoding, file or directory name) as
// messages show it, so that no name can end a message line or reach a
// terminal as control: control bytes, the double quote, the backslash and
// bytes that are not part of valid UTF-8 written as \xHH. Where the
// locale's character set (LC_CTYPE, as the program set it) is UTF-8, valid
// UTF-8 characters the locale calls printable are shown as they are, else
// every byte beyond ASCII is written as \xHH.
ICV_HOST_API std::string escaped(std::string_view s);

// The same in double quotes.
ICV_HOST_API std::string quoted(std::string_view s);

// The name rules: returns an empty code when name may be used, else bad_name
// with message saying which rule it breaks.
ICV_HOST_API std::error_code check_name(std::string_view name,
                                        std::string *message = nullptr);

} // namespace icv::host

#endif // ICV_HOST_HPP
