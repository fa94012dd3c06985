// icvconv -t to targets no module writes, through glibc's iconv(3): output
// against Python's codecs on the sample and on texts that installed Debian
// packages ship, and every way such a target ends a run.
#include "icv_subprocess.h"
#include "icv_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using icv_test::bytes;
using icv_test::cat;
using icv_test::hex;
using icv_test::to_hex;
using icv_test::utf32;

namespace {

icv_test::run_result icvconv(const std::vector<std::string> &args,
                             const bytes &input = {}) {
  std::vector<std::string> argv{ICVCONV_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  icv_test::run_options o;
  o.input = input;
  o.env = {"ICV_MODULE_PATH", "LC_ALL=C.UTF-8"};
  return icv_test::run(argv, o);
}

bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

#ifdef ICV_PYTHON3
// What Python makes of a UTF-32 file as the modules read it (a mark of
// either order at the start sets the order and is removed; big-endian
// without one), with the values the modules refuse left out, encoded to
// codec. A .gz file is a UTF-8 text instead, decompressed and encoded.
bytes python_encode(const std::string &file, const std::string &codec) {
  const auto r = icv_test::run(
      {ICV_PYTHON3, "-c",
       "import gzip, struct, sys\n"
       "path, codec = sys.argv[1], sys.argv[2]\n"
       "data = open(path, 'rb').read()\n"
       "order = '>'\n"
       "if data[:4] in (b'\\xff\\xfe\\x00\\x00', b'\\x00\\x00\\xfe\\xff'):\n"
       "    order = '<' if data[0] == 0xff else '>'\n"
       "    data = data[4:]\n"
       "n = len(data) // 4\n"
       "keep = [v for v in struct.unpack(order + '%dI' % n, data[:4 * n])\n"
       "        if v <= 0x10FFFF and not 0xD800 <= v <= 0xDFFF\n"
       "        and v not in (0xFFFE, 0xFFFF)]\n"
       "sys.stdout.buffer.write(''.join(map(chr, keep)).encode(codec))\n",
       file, codec});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The text of an installed file (decompressed where it ends in .gz), as
// UTF-32BE, made by Python.
bytes python_utf32(const std::string &file) {
  const auto r = icv_test::run(
      {ICV_PYTHON3, "-c",
       "import gzip, sys\n"
       "path = sys.argv[1]\n"
       "data = (gzip.open if path.endswith('.gz') else open)(path, "
       "'rb').read()\n"
       "sys.stdout.buffer.write(data.decode('utf-8').encode('utf-32-be'))\n",
       file});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}
#endif

// glibc's name, and Python's codec of the same encoding.
const struct {
  const char *glibc, *python;
} encodings[] = {
    {"UTF-8", "utf-8"},   {"UTF-16LE", "utf-16-le"}, {"UTF-16", "utf-16"},
    {"UTF-32", "utf-32"}, {"UTF-32BE", "utf-32-be"}, {"UTF-32LE", "utf-32-le"},
    {"utf-8", "utf-8"},
};

} // namespace

#ifdef ICV_PYTHON3
TEST(Targets, TheSampleAsPythonEncodesIt) {
  // The sample holds a value the modules refuse: -c omits it, as the
  // reference leaves it out.
  for (const auto &e : encodings) {
    SCOPED_TRACE(e.glibc);
    const auto r = icvconv({"-c", "-s", "-t", e.glibc, ICV_SAMPLE});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(to_hex(r.out), to_hex(python_encode(ICV_SAMPLE, e.python)));
  }
}

TEST(Targets, InstalledTextsComeBackAsPythonEncodesThem) {
  // Texts in several scripts that Debian's own packages install: dpkg's
  // copyright, its manual page in German and Swedish, apt's in Japanese.
  const char *const candidates[] = {
      "/usr/share/doc/dpkg/copyright",    "/usr/share/man/de/man1/dpkg.1.gz",
      "/usr/share/man/sv/man1/dpkg.1.gz", "/usr/share/man/ja/man8/apt.8.gz",
      "/usr/share/man/ja/man1/dpkg.1.gz", "/usr/share/doc/libc6/copyright"};
  icv_test::temp_dir d("icv-targets");
  int tried = 0;
  for (const char *path : candidates) {
    if (!fs::exists(path)) {
      continue;
    }
    SCOPED_TRACE(path);
    ++tried;
    const std::string in = d.file("in.utf32", python_utf32(path));
    for (const auto &e : encodings) {
      SCOPED_TRACE(e.glibc);
      const auto r = icvconv({"-t", e.glibc, in});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == python_encode(in, e.python));
    }
  }
  if (tried == 0) {
    GTEST_SKIP() << "none of the texts is installed here";
  }
}

TEST(Targets, UtfEightAtEveryLengthAcrossBuffers) {
  // The characters on either side of each UTF-8 length, and a pair, over
  // many read pieces and output buffers, so that pieces and buffers end
  // inside every kind.
  const bytes one = utf32(
      std::vector<std::uint32_t>{0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000,
                                 0xFFFD, 0x10000, 0x1F600, 0x10FFFF});
  bytes input;
  for (int k = 0; k < 30011; ++k) {
    input.insert(input.end(), one.begin(), one.end());
  }
  icv_test::temp_dir d("icv-targets");
  const std::string in = d.file("in.utf32", input);
  const bytes want = python_encode(in, "utf-8");
  for (const char *name : {"UTF-8", "utf8", "UTF-8//TRANSLIT"}) {
    SCOPED_TRACE(name);
    const auto r = icvconv({"-t", name, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want);
  }
  // Through a pipe in odd pieces, the same.
  icv_test::run_options o;
  o.input = input;
  o.piece = 4093;
  o.env = {"ICV_MODULE_PATH"};
  const auto r = icv_test::run({ICVCONV_PATH, "-t", "UTF-8"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == want);
}

TEST(Targets, LegacySetsAsPythonEncodesThem) {
  icv_test::temp_dir d("icv-targets");
  const struct {
    const char *glibc, *python, *text;
  } cases[] = {
      {"KOI8-R", "koi8-r", "Съешь же ещё этих мягких французских булок\n"},
      {"ISO-8859-15", "iso-8859-15", "Grüße, 12 € à l'œil\n"},
      {"ISO-8859-1", "latin-1", "Ça coûte\n"},
      // A set with shifts: the run ends with the shift back to ASCII.
      {"ISO-2022-JP", "iso2022_jp", "日本語のテキスト"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.glibc);
    const std::string in = d.file("in", text(c.text));
    const auto r =
        icv_test::run({ICV_PYTHON3, "-c",
                       "import sys\n"
                       "t = open(sys.argv[1], encoding='utf-8')"
                       ".read()\n"
                       "sys.stdout.buffer.write(t.encode('utf-32-be'))\n",
                       in});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string u32 = d.file("in.utf32", r.out);
    const auto got = icvconv({"-t", c.glibc, u32});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(to_hex(got.out), to_hex(python_encode(u32, c.python)));
  }
}
#endif

TEST(Targets, ACharacterTheTargetLacksStopsTheRunAtItsOffset) {
  // 70000 characters take more than one read: the offset counts across
  // pieces. A mark at the start is counted too.
  const bytes long_run = utf32(std::string(70000, 'a'));
  const bytes euro = hex("00 00 20 AC");
  const struct {
    std::vector<std::string> args;
    bytes input;
    int status;
    std::string out; // hex, as to_hex writes it
    std::string says;
  } cases[] = {
      {{"-t", "ISO-8859-1"},
       cat({utf32("a"), hex("00 00 00 E9"), euro, utf32("b")}),
       1,
       "61 E9",
       "icvconv: \"-\": U+20AC at byte 8 cannot be written in \"ISO-8859-1\""},
      {{"-t", "ISO-8859-1"},
       cat({hex("FF FE 00 00"), hex("61 00 00 00 AC 20 00 00")}),
       1,
       "61",
       "U+20AC at byte 8 cannot"},
      {{"-t", "ISO-8859-1"}, cat({long_run, euro}), 1, "", "at byte 280000 "},
      {{"-t", "ASCII"},
       cat({utf32("x"), hex("00 01 F6 00")}),
       1,
       "78",
       "U+1F600 at byte 4 cannot"},
      // The replacement for an illegal value or a cut-short end is itself
      // a character the target may lack.
      {{"--replace", "-t", "ISO-8859-1"},
       cat({utf32("ab"), hex("00 00 D8 00"), utf32("c")}),
       1,
       "61 62",
       "U+FFFD at byte 8 cannot"},
      {{"--replace", "-t", "ISO-8859-1"},
       cat({utf32("ab"), hex("00 00")}),
       1,
       "61 62",
       "U+FFFD at byte 8 cannot"},
      // Illegal input still stops the module first, as always.
      {{"-t", "UTF-8"},
       cat({utf32("a"), hex("00 00 D8 00"), utf32("b")}),
       1,
       "61",
       "illegal input at byte 4 (value 0x0000D800)"},
      {{"--check", "-t", "ISO-8859-1"},
       cat({utf32("a"), euro}),
       1,
       "",
       "U+20AC at byte 4 cannot"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    const auto r = icvconv(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.out.empty() && c.input.size() > 1000) {
      EXPECT_EQ(r.out.size(), 70000u); // the run before the character
    } else {
      EXPECT_EQ(to_hex(r.out), c.out);
    }
  }
}

TEST(Targets, OmittedCharactersAreCountedWithTheModulesOwn) {
  const bytes long_run = utf32(std::string(70000, 'a'));
  const bytes euro = hex("00 00 20 AC");
  const bytes d800 = hex("00 00 D8 00");
  const struct {
    std::vector<std::string> args;
    bytes input;
    std::size_t out_size; // bytes written
    std::string says;
  } cases[] = {
      {{"-c", "-t", "ISO-8859-1"},
       cat({utf32("a"), euro, utf32("b"), euro}),
       2,
       "omitted 2 characters, the first at byte 4"},
      {{"-t", "ISO-8859-1//IGNORE"},
       cat({utf32("a"), euro, utf32("b")}),
       2,
       "omitted 1 character, the first at byte 4"},
      // An illegal value before, after and among them: one count, the
      // first offset of either kind.
      {{"-c", "-t", "ISO-8859-1"},
       cat({utf32("a"), d800, euro, utf32("b")}),
       2,
       "omitted 2 characters, the first at byte 4"},
      {{"-c", "-t", "ISO-8859-1"},
       cat({utf32("a"), euro, d800, utf32("b")}),
       2,
       "omitted 2 characters, the first at byte 4"},
      {{"-c", "-t", "ISO-8859-1"},
       cat({utf32("a"), d800, utf32("b"), euro}),
       2,
       "omitted 2 characters, the first at byte 4"},
      {{"-c", "-t", "ISO-8859-1"},
       cat({long_run, d800, euro}),
       70000,
       "omitted 2 characters, the first at byte 280000"},
      {{"-c", "-t", "ISO-8859-1"},
       cat({long_run, euro, d800}),
       70000,
       "omitted 2 characters, the first at byte 280000"},
      {{"-c", "-t", "ISO-8859-1"},
       cat({long_run, long_run, euro}),
       140000,
       "omitted 1 character, the first at byte 560000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    const auto r = icvconv(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.size(), c.out_size);
  }
}

TEST(Targets, TransliterationEscapesAndWhatGoesOnlyWithTheModulesTarget) {
  // //TRANSLIT goes to glibc for the second step.
  auto r = icvconv({"-t", "ASCII//TRANSLIT"},
                   cat({utf32("12 "), hex("00 00 20 AC")}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "12 EUR");
  // Escapes written by the module are text like any other.
  r = icvconv({"--hex-escape", "-t", "UTF-8"},
              cat({utf32("a"), hex("00 00 D8 00")}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()),
            "aIL--00IL--00IL--D8IL--00");
  // Restored bytes would land in the UTF-16BE that glibc reads: refused.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"--restore-hex", "-t", "UTF-8"},
           {"--flags", "0x400", "-t", "UTF-8"}}) {
    r = icvconv(args, utf32("a"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("restoring hex escapes"), std::string::npos) << r.err;
  }
  // A name neither a module nor glibc knows is no module, as before.
  r = icvconv({"-t", "NO-SUCH-SET"}, utf32("a"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no module for the conversion"), std::string::npos)
      << r.err;
  // -l says which targets go through glibc.
  r = icvconv({"-l"});
  EXPECT_EQ(r.status, 0);
  const std::string listed(r.out.begin(), r.out.end());
  EXPECT_NE(listed.find("Other targets, from the modules' UTF-16BE: UTF-8 by "
                        "icvconv itself; through glibc's iconv(3): UTF-16LE "),
            std::string::npos)
      << listed;
}

TEST(Targets, WriteErrorsAndTheOutputFileAsForTheModulesTarget) {
  // A full disk behind either second step is a write error, status 2.
  for (const char *target : {"UTF-8", "UTF-16LE"}) {
    SCOPED_TRACE(target);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    icv_test::run_options o;
    o.input = utf32("abc");
    o.stdout_fd = full;
    o.env = {"ICV_MODULE_PATH", "LC_ALL=C.UTF-8"};
    const auto r = icv_test::run({ICVCONV_PATH, "-t", target}, o);
    ::close(full);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("write error: No space left on device"),
              std::string::npos)
        << r.err;
  }
  // A character the target lacks leaves the -o file as it was; a whole
  // conversion replaces it.
  icv_test::temp_dir d("icv-targets");
  const std::string out = d.file("out", text("before"));
  const std::string in = d.file("in", cat({utf32("a"), hex("00 00 20 AC")}));
  auto r = icvconv({"-t", "ISO-8859-1", "-o", out, in});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(icv_test::read_file(out) == text("before"));
  r = icvconv({"-t", "ISO-8859-15", "-o", out, in});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_hex(icv_test::read_file(out)), "61 A4");
}
