/*
 * Turns the command line into an options record and holds the help and synopsis texts. parse walks
 * the arguments with getopt_long and hands each option to take_option, which records it in the
 * record or has a helper check its value. Once all are read, settle splits the suffixes off the
 * encoding names and refuses combinations that cannot go together. Whatever finds a mistake
 * reports it through usage_error and returns false, which is passed up to parse's caller, so one
 * run reports one mistake at most. getopt_long's globals (optarg, optind, optopt, opterr) are the
 * shared state, so the helpers depend on the call just made.
 */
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

namespace icvconv {

const char help_text[] = R"(Usage: icvconv [OPTION...] [FILE...]
Converts each FILE (standard input for "-" or none) from UTF-32 to UTF-16BE
through a loaded conversion module.

  -f, --from-code=NAME  source encoding (default UTF-32-BIG-ENDIAN)
  -t, --to-code=NAME    target encoding (default UTF-16BE; others through
                        glibc's iconv; NAME//IGNORE is -c, //TRANSLIT glibc's)
  -c, --discard         omit illegal and cut-short characters (exit status 1)
  -s, --silent          no lines about omitted characters
      --replace         write U+FFFD for illegal and cut-short characters
      --hex-escape      write an illegal character as IL--XX escapes
      --restore-hex[=IL|NI|all]  turn escapes in the input back into bytes
      --flags=N         the module's raw behaviour flags word, for experts
      --check           write nothing; report the first bad character
  -o, --output=FILE     write to FILE, replaced only when all was converted
      --module-dir=DIR  look for modules in DIR first
  -l, --list            list module directories, conversions and aliases
      --progress        show progress on standard error, if a terminal
  -h, --help            show this help
  -?, --usage           show the synopsis
  -V, --version         show the version

Exit status: 0 converted, 1 illegal or cut-short input, 2 trouble.
The full reference: man icvconv
)";

const char usage_text[] =
    R"(Usage: icvconv [-c] [-s] [--replace] [--hex-escape]
               [--restore-hex[=IL|NI|all]] [--flags=N] [--check]
               [-f NAME] [-t NAME[//IGNORE]] [-o FILE] [--module-dir=DIR]
               [--progress] [-l] [-h] [-?] [-V] [FILE...]
)";

// Only prints: the caller must still return false to stop the parse.
void usage_error(const std::string &msg) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
               program, msg.c_str(), program);
}

namespace {

// Values for long options without a letter of their own. They start at 256, above any character
// code, so they cannot collide with a short option in take_option's switch, and report_unknown can
// tell letters from them.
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
  // Drops an attached value, so "--re=IL" is compared as "re" and fits both --replace and
  // --restore-hex.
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
  // Kept for the error message, since name is cut before the suffixes are checked.
  const std::string whole = name;
  std::string rest = name.substr(at);
  name.resize(at);
  // rest starts with "//" on each pass. For "//IGNORE//TRANSLIT" len is 8, part is "IGNORE" and
  // rest becomes "//TRANSLIT"; there len is npos, so part runs to the end and the loop finishes.
  while (!rest.empty()) {
    std::size_t len = rest.find("//", 2);
    const std::string part =
        rest.substr(2, len == std::string::npos ? std::string::npos : len - 2);
    if (strcasecmp(part.c_str(), "IGNORE") == 0) {
      ignore = true;
    } else if (strcasecmp(part.c_str(), "TRANSLIT") == 0) {
      // An empty part sets nothing and is no error, so a name ending in a bare "//" just loses it.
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

// --restore-hex's choice of escapes, added to o; false after reporting one
// that is not known.
bool take_restore(const char *arg, options &o) {
  o.restore_given = true;
  // The argument is optional, so optarg is null for a plain --restore-hex, which then means all.
  const std::string v = arg ? arg : "all";
  if (strcasecmp(v.c_str(), "IL") == 0) {
    // Bits are added, not assigned: --restore-hex=IL followed by --restore-hex=NI equals all.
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
  return true;
}

// --flags' word: a number of 32 bits in C's notations; false after reporting
// anything else.
bool take_flags(const char *arg, options &o) {
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older value would look
  // like a failure.
  errno = 0;
  // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16.
  const unsigned long long v = std::strtoull(arg, &end, 0);
  // The empty string needs its own test because end then already points at the terminator. So does
  // a leading minus, which strtoull accepts and wraps to a large unsigned value. The test of *end
  // refuses trailing text, as in "12x".
  if (*arg == '\0' || *arg == '-' || *end != '\0' || errno != 0 ||
      v > 0xFFFFFFFFull) {
    usage_error(std::string("--flags takes a number from 0 to 0xFFFFFFFF, "
                            "not '") +
                arg + "'");
    return false;
  }
  o.raw_flags = static_cast<std::uint32_t>(v);
  return true;
}

// Reports the option arg that getopt_long did not take: an abbreviation
// that fits several long options, or an unknown one (optopt, where it is a
// short one).
void report_unknown(const char *arg) {
  // getopt_long leaves optopt at 0 for a long option it does not know or finds ambiguous.
  if (optopt == 0) {
    const auto fits = expansions(arg);
    if (fits.size() > 1) {
      std::string names;
      for (std::size_t i = 0; i < fits.size(); ++i) {
        // Joins the names as prose, with " and " before the last and commas between earlier ones.
        names += (i == 0                 ? ""
                  : i + 1 == fits.size() ? " and "
                                         : ", ") +
                 fits[i];
      }
      usage_error(std::string("option '") + arg + "' is ambiguous: it fits " +
                  names);
      return;
    }
  }
  if (optopt != 0 && optopt < 256) {
    usage_error(std::string("unknown option '-") + static_cast<char>(optopt) +
                "'");
  } else {
    usage_error(std::string("unknown option '") + arg + "'");
  }
}

// Takes option c of getopt_long (with its argument in optarg); false after
// reporting what is wrong with it.
bool take_option(int c, char **argv, options &o) {
  switch (c) {
  case 'f':
    o.from = optarg;
    return true;
  case 't':
    o.to = optarg;
    return true;
  case 'c':
    o.discard = true;
    return true;
  case 's':
    o.silent = true;
    return true;
  case opt_replace:
    o.replace = true;
    return true;
  case opt_hex_escape:
    o.hex_escape = true;
    return true;
  case opt_restore_hex:
    return take_restore(optarg, o);
  case opt_flags:
    return take_flags(optarg, o);
  case 'l':
    o.list = true;
    return true;
  case opt_module_dir:
    o.module_dir = optarg;
    return true;
  case 'o':
    o.output = optarg;
    return true;
  case opt_progress:
    o.progress = true;
    return true;
  case opt_check:
    o.check = true;
    return true;
  case 'h':
    o.help = true;
    return true;
  case 'V':
    o.version = true;
    return true;
  case opt_usage:
    o.usage = true;
    return true;
  case ':':
    // optind has already moved past the option, so the one at fault is just before it.
    usage_error(std::string("option '") + argv[optind - 1] +
                "' needs an argument");
    return false;
  default:
    // The option string has no '?', so -? arrives as an unknown letter; optopt tells it from a
    // real mistake.
    if (optopt == '?') {
      o.usage = true;
      return true;
    }
    report_unknown(argv[optind - 1]);
    return false;
  }
}

// The encoding names' suffixes, and the options that cannot go together;
// false after reporting what is wrong.
bool settle(options &o) {
  // As glibc's iconv_open does, suffixes count on the target only.
  bool ignore = false, translit = false, unused = false;
  // Suffixes on the source are still checked and removed, but their effect is dropped.
  if (!split_suffixes(o.from, unused, unused) ||
      !split_suffixes(o.to, ignore, translit)) {
    return false;
  }
  o.translit = translit;
  // Merged before the test below, so a target with //IGNORE conflicts with --flags just as -c
  // does.
  o.discard = o.discard || ignore;
  if (o.raw_flags &&
      (o.discard || o.replace || o.hex_escape || o.restore_given)) {
    usage_error("--flags cannot be combined with -c, --replace, --hex-escape "
                "or --restore-hex");
    return false;
  }
  // Tested before "-" is reset below, so --check refuses "-o -" too.
  if (o.check && o.output) {
    usage_error("--check writes nothing, so -o cannot be used with it");
    return false;
  }
  if (o.output && o.output->empty()) {
    usage_error("-o needs a file name");
    return false;
  }
  if (o.output && *o.output == "-") {
    o.output.reset(); // standard output, as for glibc's iconv
  }
  return true;
}

} // namespace

bool parse(int argc, char **argv, options &o) {
  // Silences getopt_long's own messages; the leading ':' in the option string makes a missing
  // argument return ':' instead of '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":f:t:cslo:hV", longs, nullptr)) != -1) {
    if (!take_option(c, argv, o)) {
      return false;
    }
  }
  // What is left from optind on are the inputs, kept in order; with none, files stays empty and
  // run reads standard input.
  for (int i = optind; i < argc; ++i) {
    o.files.emplace_back(argv[i]);
  }
  // Runs even when --help or --list was given, so a bad combination is refused before either is
  // acted on.
  return settle(o);
}

} // namespace icvconv
