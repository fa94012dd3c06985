// Suggestions for names that find no module: the ones listed that differ
// only in case and punctuation, and the modules that read the UTF-32 other
// tools name differently.
#include "host_internal.hpp"

#include <algorithm>
#include <bit>
#include <cctype>

namespace icv::host {

namespace {

constexpr char big_endian_module[] = "UTF-32-BIG-ENDIAN";
constexpr char little_endian_module[] = "UTF-32-LITTLE-ENDIAN";

// How each module of the family reads a text, for people.
struct module_about {
  const char *name;
  const char *about;
};
constexpr module_about abouts[] = {
    {big_endian_module,
     "UTF-32, big-endian unless the text starts with the little-endian "
     "byte-order mark FF FE 00 00; a mark of either order at the start is "
     "removed"},
    {little_endian_module,
     "UTF-32, little-endian unless the text starts with the big-endian "
     "byte-order mark 00 00 FE FF; a mark of either order at the start is "
     "removed"},
};

// Names other tools give UTF-32, compared after normalising, and the
// module that reads such a text. (The strict UTF-32LE and UTF-32BE of
// glibc and Python keep a leading U+FEFF as a character, which these
// modules remove: they are suggestions, never aliases.)
struct common_name {
  const char *name;
  bool little_endian;
};
constexpr common_name common_names[] = {
    {"UTF32LE", true},
    {"UCS4LE", true},
    {"UTF32BE", false},
    {"UCS4", false},
    {"UCS4BE", false},
    {"UTF32", false},
    {"WCHART", std::endian::native == std::endian::little},
    {"INTERNAL", std::endian::native == std::endian::little},
};

// Upper case, without the punctuation a name may hold.
std::string normal(std::string_view s) {
  std::string n;
  for (const char c : s) {
    if (c != '-' && c != '_' && c != '.' && c != ':') {
      n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return n;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

std::string about_of(std::string_view name) {
  for (const auto &a : abouts) {
    if (same_ignoring_case(name, a.name)) {
      return a.about;
    }
  }
  return "";
}

// Every name of the side in listed, once, in the order listed.
std::vector<std::string> names_of(const std::vector<directory_listing> &listed,
                                  name_side side) {
  std::vector<std::string> out;
  auto add = [&](const std::string &n) {
    if (std::ranges::none_of(
            out, [&](const auto &o) { return same_ignoring_case(o, n); })) {
      out.push_back(n);
    }
  };
  for (const auto &d : listed) {
    for (const auto &c : d.conversions) {
      add(side == name_side::source ? c.from : c.to);
    }
    if (side == name_side::source) {
      for (const auto &a : d.aliases) {
        if (a.valid) {
          add(a.name);
        }
      }
    }
  }
  return out;
}

} // namespace

std::vector<name_suggestion>
suggest_names(const std::vector<directory_listing> &listed,
              std::string_view name, name_side side) {
  const auto known = names_of(listed, side);
  if (std::ranges::any_of(
          known, [&](const auto &k) { return same_ignoring_case(k, name); })) {
    return {};
  }
  std::vector<name_suggestion> out;
  auto add = [&](const std::string &n) {
    if (std::ranges::none_of(out, [&](const auto &o) { return o.name == n; })) {
      out.push_back({n, about_of(n)});
    }
  };
  const std::string typed = normal(name);
  for (const auto &k : known) {
    if (normal(k) == typed) {
      add(k);
    }
  }
  if (side == name_side::source) {
    for (const auto &c : common_names) {
      if (typed == c.name) {
        const std::string m = source_for_byte_order(listed, c.little_endian);
        if (!m.empty()) {
          add(m);
        }
      }
    }
  }
  return out;
}

std::string source_for_byte_order(const std::vector<directory_listing> &listed,
                                  bool little_endian) {
  const char *want = little_endian ? little_endian_module : big_endian_module;
  for (const auto &n : names_of(listed, name_side::source)) {
    if (same_ignoring_case(n, want)) {
      return n;
    }
  }
  return "";
}

} // namespace icv::host
