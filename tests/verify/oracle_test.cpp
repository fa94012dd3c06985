// Oracles written elsewhere: glibc's iconv(3), ICU and Python's codecs
// convert the same random valid texts, in the module's default byte order
// without a mark, to the same UTF-16BE bytes as the module. Where they
// differ from it by design, the test says so and checks the module's rule.

#include "icv_subprocess.h"
#include "modules.h"
#include "textgen.h"

#include <gtest/gtest.h>
#include <iconv.h>
#ifdef ICV_VERIFY_HAVE_ICU
#include <unicode/ucnv.h>
#endif

#include <cstdio>

namespace {

using namespace icv_verify;

class oracle : public module_test {};

using converted = icv_test::call_result;
using icv_test::utf32;

bool ok(const converted &c) { return c.result != FAIL; }

// Bytes as one run of lowercase hex digits, as Python's bytes.hex() writes.
std::string to_hex_line(const bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 0xF];
  }
  return s;
}

// One whole-buffer call of an iconv-shaped function over `text`. A zero
// byte follows the text in the buffer, outside the count, so that reading
// past the count shows up as a difference.
template <typename Call> converted through(const bytes &text, Call &&call) {
  bytes in = text;
  in.push_back(0);
  bytes out(text.size() * 2 + 16);
  char *inp = reinterpret_cast<char *>(in.data());
  size_t inleft = text.size();
  char *outp = reinterpret_cast<char *>(out.data());
  size_t outleft = out.size();
  converted c;
  c.result = call(&inp, &inleft, &outp, &outleft);
  c.consumed = text.size() - inleft;
  c.written = out.size() - outleft;
  out.resize(c.written);
  c.out = std::move(out);
  return c;
}

converted through_module(const module_api &m, const bytes &text,
                         uint32_t flags = 0) {
  icv_state *h = m.open_attr(static_cast<int32_t>(flags), nullptr);
  converted c =
      through(text, [&](char **ip, size_t *il, char **op, size_t *ol) {
        return m.iconv(h, ip, il, op, ol);
      });
  m.close(h);
  return c;
}

converted through_glibc(const char *from, const bytes &text) {
  iconv_t cd = iconv_open("UTF-16BE", from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from;
  converted c =
      through(text, [&](char **ip, size_t *il, char **op, size_t *ol) {
        return iconv(cd, ip, il, op, ol);
      });
  iconv_close(cd);
  return c;
}

#ifdef ICV_VERIFY_HAVE_ICU
constexpr bool have_icu = true;

converted through_icu(const char *from, const bytes &text) {
  bytes out(text.size() * 2 + 16);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      ucnv_convert("UTF-16BE", from, reinterpret_cast<char *>(out.data()),
                   static_cast<int32_t>(out.size()),
                   reinterpret_cast<const char *>(text.data()),
                   static_cast<int32_t>(text.size()), &status);
  converted c;
  c.result = U_SUCCESS(status) ? 0 : FAIL;
  c.written = ok(c) ? static_cast<size_t>(n) : 0;
  out.resize(c.written);
  c.out = std::move(out);
  return c;
}
#else
// Without ICU for the target only glibc answers.
constexpr bool have_icu = false;

converted through_icu(const char *, const bytes &) {
  converted c;
  c.result = FAIL;
  return c;
}
#endif

// A random valid text: plain runs, BMP and supplementary characters,
// noncharacters other than U+FFFE and U+FFFF, U+0000; never U+FEFF first.
std::vector<uint32_t> valid_chars(rng &r) {
  std::vector<uint32_t> v;
  const uint32_t n = r.range(1, 600);
  while (v.size() < n) {
    switch (r.below(6)) {
    case 0:
    case 1:
      for (uint32_t i = r.range(65, 300); i > 0; --i) {
        v.push_back(plain_char(r));
      }
      break;
    case 2:
      v.push_back(r.range(0x800, 0xD7FF));
      break;
    case 3:
      v.push_back(r.range(0xE000, 0xFFFD));
      break;
    case 4:
      v.push_back(r.range(0x10000, 0x10FFFF));
      break;
    default:
      v.push_back(r.pick({0u, 0xFEFFu, 0xFDD0u, 0xFDEFu, 0x1FFFEu, 0x10FFFFu,
                          0xD7FFu, 0xE000u, uint32_t{'I'}, uint32_t{'N'}}));
      break;
    }
  }
  if (v[0] == 0xFEFF) {
    v[0] = 0x41;
  }
  return v;
}

// The name glibc and ICU give UTF-32 in the default byte order of `m`, with
// no mark (a leading U+FEFF is a character to both).
const char *plain_utf32(const module_api &m) {
  return m.little_endian ? "UTF-32LE" : "UTF-32BE";
}

// glibc's own converters may be missing (a cross build run under emulation).
bool glibc_converts() {
  for (const char *from : {"UTF-32BE", "UTF-32LE", "UTF-32"}) {
    iconv_t cd = iconv_open("UTF-16BE", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      return false;
    }
    iconv_close(cd);
  }
  return true;
}

#define SKIP_WITHOUT_GLIBC_CONVERTERS()                                        \
  if (!glibc_converts()) {                                                     \
    GTEST_SKIP() << "glibc's UTF-32 converters are not installed";             \
  }

TEST_P(oracle, valid_texts_convert_as_glibc_and_icu_convert_them) {
  SKIP_WITHOUT_GLIBC_CONVERTERS();
  const module_api &m = *GetParam();
  const seeded_cases<> all(40000, 0x5EED0201);
  for (auto [case_seed, r] : all) {
    const bytes text = utf32(valid_chars(r), m.little_endian);
    const converted mine = through_module(m, text);
    const converted glibc = through_glibc(plain_utf32(m), text);
    const converted icu = through_icu(plain_utf32(m), text);
    ASSERT_TRUE(ok(mine) && ok(glibc));
    ASSERT_EQ(mine.out, glibc.out) << "seed " << case_seed;
    if (have_icu) {
      ASSERT_TRUE(ok(icu));
      ASSERT_EQ(mine.out, icu.out) << "seed " << case_seed;
    }
  }
  std::printf("%ld valid texts compared with glibc and ICU\n", all.count());
}

TEST_P(oracle, marked_texts_decode_as_glibc_utf32_decodes_them) {
  SKIP_WITHOUT_GLIBC_CONVERTERS();
  const module_api &m = *GetParam();
  const seeded_cases<> all(40000, 0x5EED0202);
  for (auto [case_seed, r] : all) {
    const bool le = r.percent(50);
    bytes text;
    put_utf32(text, 0x0000FEFF, le);
    const bytes body = utf32(valid_chars(r), le);
    text.insert(text.end(), body.begin(), body.end());
    const converted mine = through_module(m, text);
    const converted glibc = through_glibc("UTF-32", text);
    ASSERT_TRUE(ok(mine) && ok(glibc));
    ASSERT_EQ(mine.out, glibc.out) << "seed " << case_seed << " le " << le;
  }
}

// Surrogates and values above U+10FFFF: glibc stops where the module stops,
// and ICU, which substitutes U+FFFD by default, writes what the module writes
// when asked to replace them. U+FFFE and U+FFFF both peers convert, by
// design, while this module refuses them.
TEST_P(oracle, illegal_values_against_the_peers) {
  SKIP_WITHOUT_GLIBC_CONVERTERS();
  const module_api &m = *GetParam();
  rng r(seed(0x5EED0203));
  const uint32_t rejected_by_all[] = {0xD800,   0xDBFF,     0xDC00,    0xDFFF,
                                      0x110000, 0x7FFFFFFF, 0xFFFFFFFF};
  const uint32_t refused_here_only[] = {0xFFFE, 0xFFFF};
  for (int k = 0; k < 50; ++k) {
    std::vector<uint32_t> chars = valid_chars(r);
    const size_t at = r.below(static_cast<uint32_t>(chars.size()));
    for (const uint32_t bad : rejected_by_all) {
      chars[at] = bad;
      const bytes text = utf32(chars, m.little_endian);
      const converted mine = through_module(m, text);
      const converted glibc = through_glibc(plain_utf32(m), text);
      const converted icu = through_icu(plain_utf32(m), text);
      const converted replaced =
          through_module(m, text, ICV_FLAG_REPLACE_INVALID);
      EXPECT_FALSE(ok(mine));
      EXPECT_FALSE(ok(glibc));
      EXPECT_EQ(mine.consumed, 4 * at);
      EXPECT_EQ(glibc.consumed, 4 * at) << std::hex << bad;
      EXPECT_EQ(mine.out, glibc.out);
      if (have_icu) {
        EXPECT_TRUE(ok(replaced) && ok(icu));
        EXPECT_EQ(replaced.out, icu.out) << std::hex << bad;
      }
    }
    for (const uint32_t bad : refused_here_only) {
      chars[at] = bad;
      const bytes text = utf32(chars, m.little_endian);
      const converted mine = through_module(m, text);
      const converted glibc = through_glibc(plain_utf32(m), text);
      const converted icu = through_icu(plain_utf32(m), text);
      EXPECT_TRUE(ok(glibc) && (ok(icu) || !have_icu))
          << "the peers convert U+" << std::hex << bad;
      EXPECT_FALSE(ok(mine));
      EXPECT_EQ(mine.consumed, 4 * at);
      // Everything before it is what the peers wrote before it.
      ASSERT_GE(glibc.out.size(), mine.out.size());
      EXPECT_TRUE(
          std::equal(mine.out.begin(), mine.out.end(), glibc.out.begin()));
    }
  }
}

// glibc's "UTF-32" keeps the byte order it found across a reset; the module
// examines the next text for a mark again and reads it in its default order
// without one.
TEST_P(oracle, reset_forgets_the_byte_order) {
  const module_api &m = *GetParam();
  icv_state *h = m.open();
  bytes first; // in the other byte order, after its mark
  put_utf32(first, 0x0000FEFF, !m.little_endian);
  put_utf32(first, 0x41, !m.little_endian);
  bytes second; // in the default order
  put_utf32(second, 0x42, m.little_endian);
  for (const bytes *text : {&first, &second}) {
    bytes in = *text;
    char *inp = reinterpret_cast<char *>(in.data());
    size_t inleft = in.size();
    unsigned char out[8];
    char *outp = reinterpret_cast<char *>(out);
    size_t outleft = sizeof out;
    ASSERT_EQ(m.iconv(h, &inp, &inleft, &outp, &outleft), 0u);
    ASSERT_EQ(sizeof out - outleft, 2u);
    EXPECT_EQ(out[1], text == &first ? 0x41 : 0x42);
    m.iconv(h, nullptr, nullptr, nullptr, nullptr);
  }
  m.close(h);

  if (!glibc_converts()) {
    return;
  }
  // glibc, after the same reset, still reads in the order of the first
  // text's mark: 0x42000000 is no character.
  iconv_t cd = iconv_open("UTF-16BE", "UTF-32");
  for (const bytes *text : {&first, &second}) {
    bytes in = *text;
    char *inp = reinterpret_cast<char *>(in.data());
    size_t inleft = in.size();
    unsigned char out[8];
    char *outp = reinterpret_cast<char *>(out);
    size_t outleft = sizeof out;
    errno = 0;
    const size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    EXPECT_EQ(r == static_cast<size_t>(-1), text == &second);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
}

// Python's codecs ("utf-32-le" or "utf-32-be", which take no mark, then
// "utf-16-be") decode and encode the same valid texts to the same bytes, all
// texts through one interpreter: a line of hex in, a line of hex out.
TEST_P(oracle, valid_texts_convert_as_python_converts_them) {
#ifndef ICV_PYTHON3
  GTEST_SKIP() << "no Python 3 interpreter was found";
#else
  const module_api &m = *GetParam();
  const seeded_cases<> all(4000, 0x5EED0204);
  std::vector<bytes> texts;
  std::string lines;
  for (auto [case_seed, r] : all) {
    texts.push_back(utf32(valid_chars(r), m.little_endian));
    lines += to_hex_line(texts.back()) + "\n";
  }
  icv_test::run_options opts;
  opts.input.assign(lines.begin(), lines.end());
  const icv_test::run_result py =
      icv_test::run({ICV_PYTHON3, "-c",
                     "import codecs, sys\n"
                     "for line in sys.stdin:\n"
                     "    data = bytes.fromhex(line)\n"
                     "    text = codecs.decode(data, sys.argv[1])\n"
                     "    print(text.encode('utf-16-be').hex())\n",
                     m.little_endian ? "utf-32-le" : "utf-32-be"},
                    opts);
  ASSERT_EQ(py.status, 0) << py.err;
  const std::string answers(py.out.begin(), py.out.end());
  size_t at = 0;
  for (const bytes &text : texts) {
    const size_t end = answers.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "Python answered fewer texts";
    const converted mine = through_module(m, text);
    ASSERT_TRUE(ok(mine));
    ASSERT_EQ(to_hex_line(mine.out), answers.substr(at, end - at))
        << "text " << hex_string(text);
    at = end + 1;
  }
  std::printf("%zu valid texts compared with Python's codecs\n", texts.size());
#endif
}

ICV_FOR_EVERY_MODULE_FILE(oracle);

} // namespace
