#include "options.hpp"

#include <icv/icv.h>

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#ifndef ICV_BRIDGE_FILE_NAME
#error "ICV_BRIDGE_FILE_NAME must name the glibc bridge's file"
#endif

namespace icvconv {

const char help_text[] = R"(Usage: icvconv [OPTIONS] [FILE...]
Converts each FILE (standard input when none is given, or for "-") from
UTF-32 to UTF-16BE through a loaded conversion module, to standard output
or to the file named by -o. Each FILE is a text of its own: its byte-order
mark is examined anew.

Conversion:
  -f, --from-code=NAME  source encoding (default UTF-32-BIG-ENDIAN; the alias
                        UTF-32 reads the same way: big-endian unless the text
                        starts with a little-endian byte-order mark)
                        UTF-32-LITTLE-ENDIAN, where installed, reads
                        little-endian unless a big-endian mark comes first.
                        A byte-order mark at the start is removed.
  -t, --to-code=NAME    target encoding (default UTF-16BE); as in glibc's
                        iconv, NAME//IGNORE means -c, and NAME//TRANSLIT is
                        refused (the modules do not transliterate). Suffixes
                        on the source name are ignored, as glibc does.
                        Names match without regard to case. A name may hold
                        only letters, digits and "._:-", must not start with
                        '.' and has at most 64 bytes.
  -c, --discard         omit illegal characters and a cut-short final
                        character; a line on standard error tells, for each
                        file, how many were omitted and where the first was;
                        the exit status is still 1
  -s, --silent          no lines about omitted characters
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
                        bridge ()" ICV_BRIDGE_FILE_NAME
                         R"() is installed beside them
      --progress        show bytes done, percent and rate on standard error
                        while converting (only when it is a terminal)
  -h, --help            show this help
  -?, --usage           show the synopsis
  -V, --version         show the version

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
  icvconv: "FILE": the text looks little-endian without a byte-order mark;
           try -f UTF-32-LITTLE-ENDIAN     (or the mirror: big-endian)
The last one is said once for a file whose first character is illegal but
would be a character in the other byte order, or of which a policy replaced,
escaped or omitted more than half of the characters, most of them characters
in the other order; under --replace or --hex-escape it makes the exit
status 1.
)";

const char usage_text[] =
    R"(Usage: icvconv [-c] [-s] [--replace] [--hex-escape]
               [--restore-hex[=IL|NI|all]] [--flags=N] [--check]
               [-f NAME] [-t NAME[//IGNORE]] [-o FILE] [--module-dir=DIR]
               [--progress] [-l] [-h] [-?] [-V] [FILE...]
)";

void usage_error(const std::string &msg) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
               program, msg.c_str(), program);
}

namespace {

enum long_only {
  opt_replace = 256,
  opt_hex_escape,
  opt_restore_hex,
  opt_flags,
  opt_module_dir,
  opt_progress,
  opt_check,
  opt_usage,
};

// The long options, for getopt_long and for telling an abbreviation that
// fits several of them.
const struct option longs[] = {
    {"from-code", required_argument, nullptr, 'f'},
    {"to-code", required_argument, nullptr, 't'},
    {"discard", no_argument, nullptr, 'c'},
    {"silent", no_argument, nullptr, 's'},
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
    {"usage", no_argument, nullptr, opt_usage},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The long options an argument "--abbrev[=...]" is an abbreviation of.
std::vector<std::string> expansions(std::string_view arg) {
  std::vector<std::string> out;
  if (arg.substr(0, 2) != "--") {
    return out;
  }
  arg.remove_prefix(2);
  arg = arg.substr(0, arg.find('='));
  for (const auto *o = longs; o->name != nullptr; ++o) {
    if (std::string_view(o->name).starts_with(arg)) {
      out.emplace_back(std::string("--") + o->name);
    }
  }
  return out;
}

// The suffixes glibc's iconv takes after an encoding name ("//IGNORE",
// "//TRANSLIT", several in a row, in any case): splits them off name.
// Returns false after reporting one that is not known.
bool split_suffixes(std::string &name, bool &ignore, bool &translit) {
  const std::size_t at = name.find("//");
  if (at == std::string::npos) {
    return true;
  }
  const std::string whole = name;
  std::string rest = name.substr(at);
  name.resize(at);
  while (!rest.empty()) {
    std::size_t len = rest.find("//", 2);
    const std::string part =
        rest.substr(2, len == std::string::npos ? std::string::npos : len - 2);
    if (strcasecmp(part.c_str(), "IGNORE") == 0) {
      ignore = true;
    } else if (strcasecmp(part.c_str(), "TRANSLIT") == 0) {
      translit = true;
    } else if (!part.empty()) {
      usage_error("unknown suffix \"//" + part + "\" in \"" + whole +
                  "\" (known: //IGNORE and //TRANSLIT)");
      return false;
    }
    rest = len == std::string::npos ? "" : rest.substr(len);
  }
  return true;
}

} // namespace

bool parse(int argc, char **argv, options &o) {
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":f:t:cslo:hV", longs, nullptr)) != -1) {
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
    case 's':
      o.silent = true;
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
    case 'V':
      o.version = true;
      break;
    case opt_usage:
      o.usage = true;
      break;
    case ':':
      usage_error(std::string("option '") + argv[optind - 1] +
                  "' needs an argument");
      return false;
    default:
      if (optopt == '?') {
        o.usage = true;
        break;
      }
      if (optopt == 0) {
        const auto fits = expansions(argv[optind - 1]);
        if (fits.size() > 1) {
          std::string names;
          for (std::size_t i = 0; i < fits.size(); ++i) {
            names += (i == 0                 ? ""
                      : i + 1 == fits.size() ? " and "
                                             : ", ") +
                     fits[i];
          }
          usage_error(std::string("option '") + argv[optind - 1] +
                      "' is ambiguous: it fits " + names);
          return false;
        }
      }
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
  // As glibc's iconv_open does, suffixes count on the target only.
  bool ignore = false, translit = false, unused = false;
  if (!split_suffixes(o.from, unused, unused) ||
      !split_suffixes(o.to, ignore, translit)) {
    return false;
  }
  if (translit) {
    usage_error("transliteration (//TRANSLIT) is not offered: the modules "
                "convert every character as it is; use //IGNORE, -c, "
                "--replace or --hex-escape for the ones they cannot");
    return false;
  }
  o.discard = o.discard || ignore;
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

} // namespace icvconv
