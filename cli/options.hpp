// icvconv's command line: the options, their parsing and the help text.
#ifndef ICVCONV_OPTIONS_HPP
#define ICVCONV_OPTIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace icvconv {

// The name messages start with.
inline constexpr char program[] = "icvconv";

// What --help shows.
extern const char help_text[];

// What --usage and -? show: the synopsis.
extern const char usage_text[];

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
  bool usage = false;
  bool silent = false;   // no lines about omitted characters
  bool translit = false; // the target named //TRANSLIT
  std::vector<std::string> files;
};

// Reports a usage error on standard error, with a pointer to --help.
void usage_error(const std::string &msg);

// Parses the command line; returns false after reporting a usage error.
bool parse(int argc, char **argv, options &o);

} // namespace icvconv

#endif
