// icvconv: converts UTF-32 files and pipes to UTF-16BE through a loaded
// conversion module.
#include "output.hpp"
#include "stream.hpp"

#include <icv/host.hpp>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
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
using host::quoted;
using icvconv::stream_outcome;

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_bad_input = 1; // illegal or cut-short input
constexpr int exit_trouble = 2;   // usage, I/O or module errors

const char *const program = "icvconv";

const char help_text[] = R"(Usage: icvconv [OPTIONS] [FILE...]
Converts each FILE (standard input when none is given, or for "-") from
UTF-32 to UTF-16BE through a loaded conversion module, to standard output
or to the file named by -o. Each FILE is a text of its own: its byte-order
mark is examined anew.

Conversion:
  -f, --from-code=NAME  source encoding (default UTF-32-BIG-ENDIAN; the alias
                        UTF-32 reads the same way: big-endian unless the text
                        starts with a little-endian byte-order mark)
  -t, --to-code=NAME    target encoding (default UTF-16BE)
                        Names match without regard to case. A name may hold
                        only letters, digits and "._:-", must not start with
                        '.' and has at most 64 bytes.
  -c, --discard         omit illegal characters and a cut-short final
                        character; a line on standard error tells, for each
                        file, how many were omitted and where the first was;
                        the exit status is still 1
      --replace         write U+FFFD for illegal and cut-short characters
      --hex-escape      write an illegal character as hex escapes of its raw
                        bytes ("IL--XX", four of them)
      --restore-hex[=IL|NI|all]
                        turn hex escapes found in the input back into the raw
                        bytes they record: "IL--XX", "NI--XX" or both (the
                        default)
      --flags=N         the module's raw behaviour flags word (decimal, 0x hex
                        or 0 octal), for experts; not with the four options
                        above. No policy of icvconv's own applies then.
                        Several policies combine in this order: omitting,
                        then hex escapes, then U+FFFD.
      --check           only check: write nothing, ignore the policy options
                        and report the first illegal or cut-short character

Output and modules:
  -o, --output=FILE     write to FILE: the output goes to a temporary file
                        beside FILE that replaces FILE only when the whole
                        input was converted, so FILE may also be an input,
                        and on any failure (or a signal that ends icvconv)
                        FILE is left as it was. The replacement is a new
                        file with FILE's owner, group and mode (where the
                        owner or group cannot be kept, the caller's, with no
                        set-user-ID, set-group-ID or sticky bit), so other
                        hard links to FILE keep the old content. Through a
                        symbolic link the file it names is replaced and the
                        link stays (a link to nothing is refused). A FILE
                        that is not a regular file (a FIFO, a device), or a
                        link to one, is written directly
      --module-dir=DIR  look for modules in DIR first
  -l, --list            list the conversions found in the module path, with
                        their files, aliases, and whether the glibc iconv
                        bridge (icv-gconv.so) is installed beside them
      --progress        show bytes done, percent and rate on standard error
                        while converting (only when it is a terminal)
  -h, --help            show this help
      --version         show the version

Modules are searched in the --module-dir directory, then in the absolute
directories of ICV_MODULE_PATH (colon-separated), then in the module
directory of this installation. icvconv refuses to run set-user-ID,
set-group-ID or with file capabilities (exit status 2): its files are
opened with the rights of the user who runs it, no others.

Exit status:
  0  everything was converted (also with --replace or --hex-escape)
  1  the input held an illegal or cut-short character: the conversion
     stopped there (after writing everything before it), or, under -c, it
     was omitted
  2  usage error, unreadable input (also a standard input that was closed),
     write failure (full disk, the file-size limit, a standard output that
     was closed, a closed pipe when SIGPIPE is ignored), or a module that
     cannot be found or loaded
An input that cannot be opened is reported and passed over: the others are
still converted, and the status is 2 (with -o, FILE is left as it was). Any
other failing file ends the run: later files are not converted.

Messages on standard error name the file in double quotes ("-" for
standard input), each byte of it outside printable ASCII, and '"' and '\',
written as \xHH:
  icvconv: "FILE": illegal input at byte N (value 0xXXXXXXXX)
  icvconv: "FILE": incomplete character at byte N (L bytes)
  icvconv: "FILE": omitted K characters, the first at byte N
  icvconv: "FILE": <reason>               (cannot open or read FILE)
  icvconv: write error: <reason>          (standard output)
  icvconv: "FILE": write error: <reason>  (the -o file; left unchanged)
  icvconv: cannot create a temporary file beside "FILE": <reason> (...)
  icvconv: no module for the conversion from "X" to "Y" ...; available: ...
  icvconv: module PATH lacks the entry point NAME  (or: has interface version)
  icvconv: "FILE": the module failed at byte N: <reason>
)";

void usage_error(const std::string &msg) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
               program, msg.c_str(), program);
}

struct options {
  std::string from = "UTF-32-BIG-ENDIAN";
  std::string to = "UTF-16BE";
  bool discard = false, replace = false, hex_escape = false, check = false;
  std::uint32_t restore = 0; // restore flag bits
  bool restore_given = false;
  std::optional<std::uint32_t> raw_flags;
  std::optional<std::string> output;
  std::optional<std::string> module_dir;
  bool list = false, progress = false, help = false, version = false;
  std::vector<std::string> files;
};

enum long_only {
  opt_replace = 256,
  opt_hex_escape,
  opt_restore_hex,
  opt_flags,
  opt_module_dir,
  opt_progress,
  opt_check,
  opt_version,
};

// Parses the command line; returns false after reporting a usage error.
bool parse(int argc, char **argv, options &o) {
  static const struct option longs[] = {
      {"from-code", required_argument, nullptr, 'f'},
      {"to-code", required_argument, nullptr, 't'},
      {"discard", no_argument, nullptr, 'c'},
      {"replace", no_argument, nullptr, opt_replace},
      {"hex-escape", no_argument, nullptr, opt_hex_escape},
      {"restore-hex", optional_argument, nullptr, opt_restore_hex},
      {"flags", required_argument, nullptr, opt_flags},
      {"list", no_argument, nullptr, 'l'},
      {"module-dir", required_argument, nullptr, opt_module_dir},
      {"output", required_argument, nullptr, 'o'},
      {"progress", no_argument, nullptr, opt_progress},
      {"check", no_argument, nullptr, opt_check},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, opt_version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":f:t:clo:h", longs, nullptr)) != -1) {
    switch (c) {
    case 'f':
      o.from = optarg;
      break;
    case 't':
      o.to = optarg;
      break;
    case 'c':
      o.discard = true;
      break;
    case opt_replace:
      o.replace = true;
      break;
    case opt_hex_escape:
      o.hex_escape = true;
      break;
    case opt_restore_hex: {
      o.restore_given = true;
      const std::string v = optarg ? optarg : "all";
      if (strcasecmp(v.c_str(), "IL") == 0) {
        o.restore |= ICV_FLAG_ILLEGAL_RESTORE_HEX;
      } else if (strcasecmp(v.c_str(), "NI") == 0) {
        o.restore |= ICV_FLAG_NONIDENTICAL_RESTORE_HEX;
      } else if (strcasecmp(v.c_str(), "all") == 0) {
        o.restore |=
            ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_NONIDENTICAL_RESTORE_HEX;
      } else {
        usage_error("--restore-hex takes IL, NI or all, not '" + v + "'");
        return false;
      }
      break;
    }
    case opt_flags: {
      const char *s = optarg;
      char *end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(s, &end, 0);
      if (*s == '\0' || *s == '-' || *end != '\0' || errno != 0 ||
          v > 0xFFFFFFFFull) {
        usage_error(std::string("--flags takes a number from 0 to 0xFFFFFFFF, "
                                "not '") +
                    s + "'");
        return false;
      }
      o.raw_flags = static_cast<std::uint32_t>(v);
      break;
    }
    case 'l':
      o.list = true;
      break;
    case opt_module_dir:
      o.module_dir = optarg;
      break;
    case 'o':
      o.output = optarg;
      break;
    case opt_progress:
      o.progress = true;
      break;
    case opt_check:
      o.check = true;
      break;
    case 'h':
      o.help = true;
      break;
    case opt_version:
      o.version = true;
      break;
    case ':':
      usage_error(std::string("option '") + argv[optind - 1] +
                  "' needs an argument");
      return false;
    default:
      if (optopt != 0 && optopt < 256) {
        usage_error(std::string("unknown option '-") +
                    static_cast<char>(optopt) + "'");
      } else {
        usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
      }
      return false;
    }
  }
  for (int i = optind; i < argc; ++i) {
    o.files.emplace_back(argv[i]);
  }
  if (o.raw_flags &&
      (o.discard || o.replace || o.hex_escape || o.restore_given)) {
    usage_error("--flags cannot be combined with -c, --replace, --hex-escape "
                "or --restore-hex");
    return false;
  }
  if (o.check && o.output) {
    usage_error("--check writes nothing, so -o cannot be used with it");
    return false;
  }
  if (o.output && o.output->empty()) {
    usage_error("-o needs a file name");
    return false;
  }
  return true;
}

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

int list_conversions(const host::loader &ld, const options &o) {
  const std::string def = host::default_module_dir();
  std::string mine;
  if (o.module_dir) {
    char real[4096];
    if (realpath(o.module_dir->c_str(), real) != nullptr) {
      mine = real;
    }
  }
  const auto dirs = ld.list();
  if (dirs.empty()) {
    std::printf("No module directories.\n");
  }
  for (const auto &d : dirs) {
    const char *origin = d.dir == mine  ? "--module-dir"
                         : d.dir == def ? "default"
                                        : "ICV_MODULE_PATH";
    std::printf("%s (%s)%s\n", d.dir.c_str(), origin,
                d.readable ? "" : ": cannot be read");
    for (const auto &c : d.conversions) {
      std::printf("  %s -> %s  %s/%s\n", c.from.c_str(), c.to.c_str(),
                  d.dir.c_str(), c.file.c_str());
    }
    for (const auto &a : d.aliases) {
      std::printf("  alias %s = %s%s\n", a.name.c_str(), a.target.c_str(),
                  a.valid ? "" : " (invalid, refused)");
    }
    if (d.readable) {
      struct stat st {};
      const std::string bridge = d.dir + "/icv-gconv.so";
      if (::stat(bridge.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::printf("  glibc iconv bridge: installed (%s)\n", bridge.c_str());
      } else {
        std::printf("  glibc iconv bridge: not installed\n");
      }
    }
  }
  return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
}

// The conversions that exist, for the message about one that does not.
std::string available(const host::loader &ld) {
  std::set<std::string> seen;
  std::string out;
  for (const auto &d : ld.list()) {
    for (const auto &c : d.conversions) {
      std::string s = c.from + " -> " + c.to;
      if (seen.insert(s).second) {
        out += (out.empty() ? "" : ", ") + s;
      }
    }
  }
  return out.empty() ? "no conversions were found" : "available: " + out;
}

void report(const std::string &name, const stream_outcome &r) {
  const std::string q = quoted(name);
  const char *n = q.c_str();
  switch (r.what) {
  case stream_outcome::kind::illegal:
    std::fprintf(stderr,
                 "%s: %s: illegal input at byte %" PRIu64 " (value 0x%08" PRIX32
                 ")\n",
                 program, n, r.offset, r.value);
    break;
  case stream_outcome::kind::cut_short:
    std::fprintf(stderr,
                 "%s: %s: incomplete character at byte %" PRIu64
                 " (%zu byte%s)\n",
                 program, n, r.offset, r.length, r.length == 1 ? "" : "s");
    break;
  case stream_outcome::kind::read_error:
    std::fprintf(stderr, "%s: %s: %s\n", program, n, std::strerror(r.error));
    break;
  case stream_outcome::kind::stalled:
    std::fprintf(stderr,
                 "%s: %s: the module made no progress at byte %" PRIu64 "\n",
                 program, n, r.offset);
    break;
  case stream_outcome::kind::module_error:
    std::fprintf(stderr, "%s: %s: the module failed at byte %" PRIu64 ": %s\n",
                 program, n, r.offset, std::strerror(r.error));
    break;
  default:
    break;
  }
}

int run(const options &o) {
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
    return list_conversions(*ld, o);
  }

  std::uint32_t flags = 0;
  icvconv::stream_policy policy;
  if (o.check) {
    flags = 0;
  } else if (o.raw_flags) {
    flags = *o.raw_flags;
  } else if (o.discard) {
    // Omitted characters are skipped here, to be counted; the discard
    // policy outranks hex escapes and replacement, so neither is asked for.
    policy.omit = true;
    flags = o.restore;
  } else {
    flags = o.restore | (o.hex_escape ? ICV_FLAG_ILLEGAL_REPLACE_HEX : 0u) |
            (o.replace ? ICV_FLAG_REPLACE_INVALID : 0u);
  }
  policy.flags = flags;

  auto conv = ld->open(o.from, o.to, flags);
  if (!conv) {
    std::string msg = conv.error().message;
    if (conv.error().code == host::errc::not_found) {
      msg += "; " + available(*ld);
    }
    std::fprintf(stderr, "%s: %s\n", program, msg.c_str());
    return exit_trouble;
  }

  icvconv::fd_sink to_stdout(STDOUT_FILENO);
  icvconv::null_sink to_nothing;
  icvconv::replacing_file to_file;
  icvconv::sink *out = &to_stdout;
  if (o.check) {
    out = &to_nothing;
  } else if (o.output) {
    using open_error = icvconv::replacing_file::open_error;
    const std::string q = quoted(*o.output);
    switch (to_file.open(*o.output)) {
    case open_error::none:
      break;
    case open_error::target:
      std::fprintf(stderr, "%s: %s: %s\n", program, q.c_str(),
                   std::strerror(errno));
      return exit_trouble;
    case open_error::temporary:
      std::fprintf(stderr,
                   "%s: cannot create a temporary file beside %s: %s (the "
                   "output replaces the file only as a whole; write to "
                   "standard output instead)\n",
                   program, q.c_str(), std::strerror(errno));
      return exit_trouble;
    case open_error::dangling_link:
      std::fprintf(stderr,
                   "%s: %s: a symbolic link to a file that does not exist\n",
                   program, q.c_str());
      return exit_trouble;
    }
    out = &to_file;
  }
  const bool show_progress = o.progress && ::isatty(STDERR_FILENO) == 1;

  std::vector<std::string> files = o.files;
  if (files.empty()) {
    files.emplace_back("-");
  }
  int status = exit_ok;
  bool finished = true;
  for (const auto &name : files) {
    int fd = STDIN_FILENO;
    if (name != "-") {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Reported and passed over, as iconv does: the other inputs are
        // still converted, and the status tells.
        std::fprintf(stderr, "%s: %s: %s\n", program, quoted(name).c_str(),
                     std::strerror(errno));
        status = exit_trouble;
        finished = false;
        continue;
      }
    }
    std::optional<terminal_progress> meter;
    if (show_progress) {
      struct stat st {};
      const std::int64_t total =
          ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
      meter.emplace(name, total);
    }
    const auto r = icvconv::convert_stream(*conv, fd, policy, *out,
                                           meter ? &*meter : nullptr);
    meter.reset();
    if (fd != STDIN_FILENO) {
      ::close(fd);
    }
    if (r.omitted > 0) {
      std::fprintf(stderr,
                   "%s: %s: omitted %" PRIu64 " character%s, the first at "
                   "byte %" PRIu64 "\n",
                   program, quoted(name).c_str(), r.omitted,
                   r.omitted == 1 ? "" : "s", r.first_omitted);
      status = std::max(status, exit_bad_input);
    }
    if (r.what == stream_outcome::kind::done) {
      continue;
    }
    finished = false;
    if (r.what == stream_outcome::kind::write_error) {
      if (o.output) {
        std::fprintf(stderr, "%s: %s: write error: %s\n", program,
                     quoted(*o.output).c_str(), std::strerror(r.error));
      } else {
        std::fprintf(stderr, "%s: write error: %s\n", program,
                     std::strerror(r.error));
      }
      status = exit_trouble;
    } else {
      report(name, r);
      status =
          std::max(status, r.what == stream_outcome::kind::illegal ||
                                   r.what == stream_outcome::kind::cut_short
                               ? exit_bad_input
                               : exit_trouble);
    }
    break;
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
  // A write past the file-size limit then fails with EFBIG and is reported
  // (and an -o temporary removed) like any other write error.
  std::signal(SIGXFSZ, SIG_IGN);
  options o;
  if (!parse(argc, argv, o)) {
    return exit_trouble;
  }
  if (o.help) {
    std::fputs(help_text, stdout);
    return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
  }
  if (o.version) {
    std::printf("icvconv %s (module interface %d)\n", ICV_VERSION,
                ICV_INTERFACE_VERSION);
    return std::fflush(stdout) == 0 ? exit_ok : exit_trouble;
  }
  return run(o);
}
