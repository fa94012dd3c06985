// Suggestions for names that find no module: listed names that differ in
// case and punctuation, and the module that reads what other tools call
// UTF-32, only when it is listed.
#include <icv/host.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <string>
#include <vector>

namespace host = icv::host;
using side = host::name_side;

namespace {

const char be[] = "UTF-32-BIG-ENDIAN", le[] = "UTF-32-LITTLE-ENDIAN";

std::vector<host::directory_listing> listing(bool with_le) {
  host::directory_listing d;
  d.dir = "/modules";
  d.readable = true;
  d.conversions.push_back({be, "UTF-16BE", std::string(be) + "+UTF-16BE.so"});
  if (with_le) {
    d.conversions.push_back({le, "UTF-16BE", std::string(le) + "+UTF-16BE.so"});
  }
  d.aliases.push_back({"UTF-32", be, 1, true});
  d.aliases.push_back({"bad/alias", be, 2, false});
  return {d};
}

std::string names(const std::vector<host::name_suggestion> &s) {
  std::string out;
  for (const auto &n : s) {
    out += (out.empty() ? "" : " ") + n.name;
  }
  return out;
}

} // namespace

TEST(HostNames, SuggestionsForNamesThatFindNoModule) {
  const std::string native =
      std::endian::native == std::endian::little ? le : be;
  const struct {
    bool with_le;
    const char *name;
    side s;
    std::string want;
  } cases[] = {
      {true, "UTF-32LE", side::source, le},
      {true, "utf_32le", side::source, le},
      {true, "UCS-4LE", side::source, le},
      {true, "UTF-32BE", side::source, be},
      {true, "UCS-4", side::source, be},
      {true, "ucs4be", side::source, be},
      {true, "WCHAR_T", side::source, native},
      {true, "UTF32", side::source, std::string("UTF-32 ") + be},
      {true, "utf.32:little_endian", side::source, le},
      {true, "utf32bigendian", side::source, be},
      {true, "UTF-32-big-endian", side::source, ""}, // found as it is
      {true, "UTF-32", side::source, ""},            // an alias
      {true, "KOI8-R", side::source, ""},
      {true, "badalias", side::source, ""}, // invalid aliases are no names
      {true, "utf16be", side::target, "UTF-16BE"},
      {true, "UTF-16", side::target, ""},
      {true, "UTF-32LE", side::target, ""}, // sources are not targets
      // Only modules that are there are named.
      {false, "UTF-32LE", side::source, ""},
      {false, "utf-32-little-endian", side::source, ""},
      {false, "UCS-4", side::source, be},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(host::suggest_names(listing(c.with_le), c.name, c.s)),
              c.want);
  }
  // What each module does with a byte-order mark goes with its name.
  const auto s = host::suggest_names(listing(true), "UTF-32LE", side::source);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].about.find("little-endian unless the text starts with the "
                            "big-endian byte-order mark 00 00 FE FF"),
            std::string::npos)
      << s[0].about;
  EXPECT_NE(s[0].about.find("removed"), std::string::npos);

  EXPECT_EQ(host::source_for_byte_order(listing(true), true), le);
  EXPECT_EQ(host::source_for_byte_order(listing(true), false), be);
  EXPECT_EQ(host::source_for_byte_order(listing(false), true), "");
}

TEST(HostNames, NamesInMessagesAreEscapedAsTheLocaleAllows) {
  const struct {
    const char *name, *in_utf8, *in_ascii;
  } cases[] = {
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE4\xB8\x96\xE7\x95\x8C.u32",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE4\xB8\x96\xE7\x95\x8C.u32",
       "Gr\\xC3\\xBC\\xC3\\x9Fe \\xE4\\xB8\\x96\\xE7\\x95\\x8C.u32"},
      {"\x1B[31m\x07\x7F\n", "\\x1B[31m\\x07\\x7F\\x0A",
       "\\x1B[31m\\x07\\x7F\\x0A"},
      {"a\"b\\c", "a\\x22b\\x5Cc", "a\\x22b\\x5Cc"},
      // A C1 control (CSI), a cut-short sequence, an overlong '/', a
      // surrogate, past U+10FFFF: never shown as they are.
      {"\xC2\x9B"
       "1m",
       "\\xC2\\x9B1m", "\\xC2\\x9B1m"},
      {"x\xC3", "x\\xC3", "x\\xC3"},
      {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\\xF0\\x9F\\x98\\x80"},
  };
  for (const char *locale : {"C.UTF-8", "C"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
    const bool utf8 = locale[1] != '\0';
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(locale) + ": " + c.in_ascii);
      const std::string want = utf8 ? c.in_utf8 : c.in_ascii;
      EXPECT_EQ(host::escaped(c.name), want);
      EXPECT_EQ(host::quoted(c.name), std::string(1, '"').append(want) + '"');
    }
  }
  std::setlocale(LC_CTYPE, "C");
}
