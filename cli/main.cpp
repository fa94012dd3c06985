// icvconv: converts UTF-32 files and pipes to UTF-16BE through a loaded
// conversion module.
#include "glibc_target.hpp"
#include "options.hpp"
#include "output.hpp"
#include "stream.hpp"

#include <icv/byte_order.hpp>
#include <icv/host.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#ifndef ICV_VERSION
#define ICV_VERSION "unknown"
#endif

namespace {

namespace host = icv::host;
using host::escaped;
using host::quoted;
using icvconv::program;
using icvconv::stream_outcome;
using kind = host::text_outcome::kind;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_bad_input = 1; // illegal or cut-short input
constexpr int exit_trouble = 2;   // usage, I/O or module errors

// Progress on standard error: bytes, percent of a known size, and rate,
// redrawn at most a few times a second.
class terminal_progress : public icvconv::progress_meter {
public:
  terminal_progress(std::string_view name, std::int64_t total)
      : name_(quoted(name)), total_(total), start_(clock::now()),
        last_(start_) {}
  ~terminal_progress() override {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
    }
  }
  terminal_progress(const terminal_progress &) = delete;
  terminal_progress &operator=(const terminal_progress &) = delete;

  void update(std::uint64_t done) override {
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) {
      return;
    }
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double mib = static_cast<double>(done) / (1024.0 * 1024.0);
    if (total_ > 0) {
      std::fprintf(
          stderr, "\r\033[K%s: %.1f MiB  %3.0f%%  %.1f MiB/s", name_.c_str(),
          mib, 100.0 * static_cast<double>(done) / static_cast<double>(total_),
          secs > 0 ? mib / secs : 0.0);
    } else {
      std::fprintf(stderr, "\r\033[K%s: %.1f MiB  %.1f MiB/s", name_.c_str(),
                   mib, secs > 0 ? mib / secs : 0.0);
    }
    shown_ = true;
  }

private:
  using clock = std::chrono::steady_clock;
  std::string name_;
  std::int64_t total_;
  clock::time_point start_, last_;
  bool shown_ = false;
};

// The line of -l about the bridge of the directory listed as dir.
void list_bridge(const host::directory_listing &d, const std::string &dir) {
  const std::string file = escaped(d.bridge);
  bool used = false;
  for (const auto &c : d.conversions) {
    used = used || icvconv::glibc_uses_bridge(d.bridge, c.from, c.to);
  }
  const char *env = std::getenv("GCONV_PATH");
  if (used && env != nullptr && env[0] != '\0') {
    std::printf("  glibc iconv bridge: used through GCONV_PATH (%s)\n",
                file.c_str());
  } else if (used) {
    std::printf("  glibc iconv bridge: registered with glibc (%s)\n",
                file.c_str());
  } else {
    std::printf("  glibc iconv bridge: not registered with glibc; used with "
                "GCONV_PATH=%s (%s)\n",
                dir.c_str(), file.c_str());
  }
}

int list_conversions(const host::loader &ld) {
  const auto dirs = ld.list();
  if (dirs.empty()) {
    std::printf("No module directories.\n");
  }
  for (const auto &d : dirs) {
    const char *origin =
        d.origin == host::dir_origin::module_dir    ? "--module-dir"
        : d.origin == host::dir_origin::default_dir ? "default"
                                                    : "ICV_MODULE_PATH";
    // Names are shown as messages show them, without the quotes.
    const std::string dir = escaped(d.dir);
    std::printf("%s (%s)%s\n", dir.c_str(), origin,
                d.readable ? "" : ": cannot be read");
    for (const auto &c : d.conversions) {
      std::printf("  %s -> %s  %s/%s\n", c.from.c_str(), c.to.c_str(),
                  dir.c_str(), escaped(c.file).c_str());
    }
    for (const auto &a : d.aliases) {
      std::printf("  alias %s = %s%s\n", escaped(a.name).c_str(),
                  escaped(a.target).c_str(),
                  a.valid ? "" : " (invalid, refused)");
    }
    if (!d.bridge.empty()) {
      list_bridge(d, dir);
    } else if (d.readable) {
      std::printf("  glibc iconv bridge: not installed\n");
    }
  }
  icvconv::list_glibc_targets();
  if (const std::size_t n = ld.too_long_entries(); n > 0) {
    std::printf("ICV_MODULE_PATH: %zu entr%s longer than %zu bytes skipped\n",
                n, n == 1 ? "y" : "ies", host::loader::max_dir_length);
  }
  return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
}

// The names that may have been meant by those that found no module.
std::string suggestions(const std::vector<host::directory_listing> &listed,
                        const icvconv::options &o) {
  std::string out;
  for (const auto side : {host::name_side::source, host::name_side::target}) {
    const bool source = side == host::name_side::source;
    for (const auto &s :
         host::suggest_names(listed, source ? o.from : o.to, side)) {
      out += std::string("; try ") + (source ? "-f " : "-t ") + s.name;
      if (!s.about.empty()) {
        out += " (" + s.about + ")";
      }
    }
  }
  return out;
}

// The conversions that exist, in order of their names, for the message
// about one that does not.
std::string available(const std::vector<host::directory_listing> &listed) {
  std::set<std::string> all;
  for (const auto &d : listed) {
    for (const auto &c : d.conversions) {
      all.insert(c.from + " -> " + c.to);
    }
  }
  std::string out;
  for (const auto &s : all) {
    out += (out.empty() ? "" : ", ") + s;
  }
  return out.empty() ? "no conversions were found" : "available: " + out;
}

// Reports why the conversion of the input called name ended before its
// end, and returns the exit status that calls for.
int report_stop(const std::string &name, const stream_outcome &r,
                const std::optional<std::string> &output) {
  const host::text_outcome &t = r.text;
  if (t.what == kind::write_error) {
    if (output) {
      std::fprintf(stderr, "%s: %s: write error: %s\n", program,
                   quoted(*output).c_str(), std::strerror(t.error));
    } else {
      std::fprintf(stderr, "%s: write error: %s\n", program,
                   std::strerror(t.error));
    }
    return exit_trouble;
  }
  const std::string q = quoted(name);
  const char *n = q.c_str();
  if (r.read_error != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", program, n,
                 std::strerror(r.read_error));
    return exit_trouble;
  }
  switch (t.what) {
  case kind::illegal:
    std::fprintf(stderr,
                 "%s: %s: illegal input at byte %" PRIu64 " (value 0x%08" PRIX32
                 ")\n",
                 program, n, t.offset, t.value);
    return exit_bad_input;
  case kind::cut_short:
    std::fprintf(stderr,
                 "%s: %s: incomplete character at byte %" PRIu64
                 " (%zu byte%s)\n",
                 program, n, t.offset, t.length, t.length == 1 ? "" : "s");
    return exit_bad_input;
  case kind::stalled:
    std::fprintf(stderr,
                 "%s: %s: the module made no progress at byte %" PRIu64 "\n",
                 program, n, t.offset);
    return exit_trouble;
  case kind::module_error:
    std::fprintf(stderr, "%s: %s: the module failed at byte %" PRIu64 ": %s\n",
                 program, n, t.offset, std::strerror(t.error));
    return exit_trouble;
  default:
    return exit_trouble;
  }
}

// Says that the text called name, read in one byte order, looks written in
// the other, and which source name reads it, where there is one.
void report_byte_order(const std::string &name, bool read_little_endian,
                       const std::string &to, const host::loader &ld) {
  const bool other = !read_little_endian;
  std::string try_it;
  const std::string source = host::source_for_byte_order(ld.list(), other);
  if (!source.empty() && ld.resolve(source, to)) {
    try_it = "; try -f " + source;
  } else {
    // Every module of the family follows a mark of the other order.
    try_it = std::string("; the mark ") +
             (other ? "FF FE 00 00" : "00 00 FE FF") +
             " at its start would have it read so";
  }
  std::fprintf(
      stderr, "%s: %s: the text looks %s-endian without a byte-order mark%s\n",
      program, quoted(name).c_str(), other ? "little" : "big", try_it.c_str());
}

// The behaviour flags the options ask of the module. omit is set where the
// feeder skips illegal characters itself, so as to count them.
std::uint32_t policy_flags(const icvconv::options &o, bool &omit) {
  omit = false;
  if (o.check) {
    return 0;
  }
  if (o.raw_flags) {
    return *o.raw_flags;
  }
  if (o.discard) {
    // The discard policy outranks hex escapes and replacement, so neither
    // is asked for.
    omit = true;
    return o.restore;
  }
  return o.restore | (o.hex_escape ? ICV_FLAG_ILLEGAL_REPLACE_HEX : 0u) |
         (o.replace ? ICV_FLAG_REPLACE_INVALID : 0u);
}

// Opens the converter from the source to the target, or to the modules'
// own target where glibc's iconv(3) takes the text on; says why where it
// cannot.
std::optional<host::converter> open_converter(host::loader &ld,
                                              const icvconv::options &o,
                                              bool via_glibc,
                                              std::uint32_t flags) {
  auto conv = ld.open(o.from, via_glibc ? icvconv::module_target : o.to, flags);
  if (!conv) {
    std::string msg = conv.error().message;
    if (conv.error().code == host::errc::not_found) {
      const auto listed = ld.list();
      msg += suggestions(listed, o) + "; " + available(listed);
    }
    std::fprintf(stderr, "%s: %s\n", program, msg.c_str());
    return std::nullopt;
  }
  return std::move(*conv);
}

// Where the output goes: nowhere under --check, the -o file (opened here,
// replacing its target only once committed), or standard output. Null,
// with the reason said, where the -o file cannot be opened.
host::sink *open_output(const icvconv::options &o, icvconv::fd_sink &to_stdout,
                        icvconv::null_sink &to_nothing,
                        icvconv::replacing_file &to_file) {
  if (o.check) {
    return &to_nothing;
  }
  if (!o.output) {
    return &to_stdout;
  }
  using open_error = icvconv::replacing_file::open_error;
  const std::string q = quoted(*o.output);
  switch (to_file.open(*o.output)) {
  case open_error::none:
    return &to_file;
  case open_error::target:
    std::fprintf(stderr, "%s: %s: %s\n", program, q.c_str(),
                 std::strerror(errno));
    break;
  case open_error::temporary:
    std::fprintf(stderr,
                 "%s: cannot create a temporary file beside %s: %s (the "
                 "output replaces the file only as a whole; write to "
                 "standard output instead)\n",
                 program, q.c_str(), std::strerror(errno));
    break;
  case open_error::dangling_link:
    std::fprintf(stderr,
                 "%s: %s: a symbolic link to a file that does not exist\n",
                 program, q.c_str());
    break;
  }
  return nullptr;
}

// What every input of a run is converted with.
struct conversion {
  const icvconv::options &o;
  const host::loader &ld;
  host::converter &conv;
  bool omit;
  host::sink &out;
  icvconv::glibc_stage *stage; // null where the module writes the target
  bool show_progress;
};

// How the conversion of one input ended.
enum class input_end { converted, not_opened, stopped };

// Converts the input called name (standard input for "-") and reports what
// became of it. Returns the exit status it calls for, and in end whether the
// input was converted to its end.
int convert_input(const conversion &c, const std::string &name,
                  input_end &end) {
  int fd = STDIN_FILENO;
  if (name != "-") {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "%s: %s: %s\n", program, quoted(name).c_str(),
                   std::strerror(errno));
      end = input_end::not_opened;
      return exit_trouble;
    }
  }
  std::optional<terminal_progress> meter;
  if (c.show_progress) {
    struct stat st {};
    const std::int64_t total =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    meter.emplace(name, total);
  }
  const auto r = icvconv::convert_fd(c.conv, fd, c.omit, c.out,
                                     meter ? &*meter : nullptr, c.stage);
  meter.reset();
  if (fd != STDIN_FILENO) {
    ::close(fd);
  }
  int status = exit_ok;
  if (r.text.omitted > 0) {
    if (!c.o.silent) {
      std::fprintf(stderr,
                   "%s: %s: omitted %" PRIu64 " character%s, the first at "
                   "byte %" PRIu64 "\n",
                   program, quoted(name).c_str(), r.text.omitted,
                   r.text.omitted == 1 ? "" : "s", r.text.first_omitted);
    }
    status = exit_bad_input;
  }
  const bool done = r.text.what == kind::done && r.read_error == 0;
  end = done ? input_end::converted : input_end::stopped;
  if (r.not_in_target) {
    icvconv::report_not_in_target(name, r.not_in_target->offset,
                                  r.not_in_target->value, c.o.to);
    status = std::max(status, exit_bad_input);
  } else if (!done) {
    status = std::max(status, report_stop(name, r, c.o.output));
  }
  if (host::looks_swapped(r.evidence)) {
    report_byte_order(name, r.evidence.little_endian, c.o.to, c.ld);
    // A text turned into replacements or escapes is no success.
    if (c.o.replace || c.o.hex_escape) {
      status = std::max(status, exit_bad_input);
    }
  }
  return status;
}

int run(const icvconv::options &o) {
  host::search_options so;
  if (o.module_dir) {
    so.module_dir = *o.module_dir;
  }
  auto ld = host::loader::create(so);
  if (!ld) {
    std::fprintf(stderr, "%s: %s\n", program, ld.error().message.c_str());
    return exit_trouble;
  }
  if (o.list) {
    return list_conversions(*ld);
  }

  bool omit = false;
  const std::uint32_t flags = policy_flags(o, omit);
  // A target no module writes is reached through glibc's iconv(3), from
  // the modules' own.
  const bool via_glibc = icvconv::through_glibc(*ld, o);
  if (!icvconv::check_target_options(o, via_glibc, flags)) {
    return exit_trouble;
  }
  auto conv = open_converter(*ld, o, via_glibc, flags);
  if (!conv) {
    return exit_trouble;
  }
  icvconv::fd_sink to_stdout(STDOUT_FILENO);
  icvconv::null_sink to_nothing;
  icvconv::replacing_file to_file;
  host::sink *out = open_output(o, to_stdout, to_nothing, to_file);
  if (out == nullptr) {
    return exit_trouble;
  }
  icvconv::glibc_stage stage;
  if (via_glibc &&
      !stage.open(o.to + (o.translit ? "//TRANSLIT" : ""), o.discard, *out)) {
    std::fprintf(stderr, "%s: glibc's iconv cannot convert to %s: %s\n",
                 program, quoted(o.to).c_str(), std::strerror(errno));
    return exit_trouble;
  }

  const conversion c{o,
                     *ld,
                     *conv,
                     omit,
                     *out,
                     via_glibc ? &stage : nullptr,
                     o.progress && ::isatty(STDERR_FILENO) == 1};
  std::vector<std::string> files = o.files;
  if (files.empty()) {
    files.emplace_back("-");
  }
  int status = exit_ok;
  bool finished = true;
  for (const auto &name : files) {
    input_end end = input_end::converted;
    status = std::max(status, convert_input(c, name, end));
    if (end != input_end::converted) {
      finished = false;
    }
    // An input that cannot be opened is passed over, as iconv does: the
    // other inputs are still converted, and the status tells. A conversion
    // that stops ends the run.
    if (end == input_end::stopped) {
      break;
    }
  }
  if (o.output) {
    if (!finished) {
      to_file.abandon();
    } else if (!to_file.commit()) {
      std::fprintf(stderr, "%s: %s: write error: %s\n", program,
                   quoted(*o.output).c_str(), std::strerror(errno));
      return exit_trouble;
    }
  }
  return status;
}

// Gives each of descriptors 0, 1 and 2 that is closed a descriptor that
// holds no file (O_PATH), so that no file opened later takes its number
// and is read as standard input or written as standard output or error.
// Reading or writing it fails with EBADF, as the closed one would.
bool reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open() takes the lowest free number, which is fd.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
        ::open("/", O_PATH) != fd) {
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // Run with another user's or group's rights (or raised capabilities), any
  // input or -o target named by the caller would be opened with those rights.
  if (::getuid() != ::geteuid() || ::getgid() != ::getegid() ||
      !host::trusted_process()) {
    std::fprintf(stderr,
                 "%s: will not run set-user-ID, set-group-ID or with file "
                 "capabilities: it would open files with rights its user "
                 "lacks\n",
                 program);
    return exit_trouble;
  }
  if (!reserve_standard_descriptors()) {
    std::fprintf(stderr,
                 "%s: cannot reserve the closed standard descriptors: %s\n",
                 program, std::strerror(errno));
    return exit_trouble;
  }
  // Names in messages are shown as the terminal's character set allows.
  std::setlocale(LC_CTYPE, "");
  // A write past the file-size limit then fails with EFBIG and is reported
  // (and an -o temporary removed) like any other write error.
  std::signal(SIGXFSZ, SIG_IGN);
  icvconv::options o;
  if (!icvconv::parse(argc, argv, o)) {
    return exit_trouble;
  }
  if (o.help || o.usage) {
    std::fputs(o.help ? icvconv::help_text : icvconv::usage_text, stdout);
    return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
  }
  if (o.version) {
    std::printf("icvconv %s (module interface %d)\n", ICV_VERSION,
                ICV_INTERFACE_VERSION);
    return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
  }
  return run(o);
}
