// glibc's iconv program with GCONV_PATH pointing at the module directory,
// and a plain C program through iconv(3) in processes of their own.
#include "bridge_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace bridge_test;
using icv_test::hex;
using icv_test::to_hex;

const std::string GCONV = std::string("GCONV_PATH=") + ICV_BRIDGE_DIR;

ran iconv_prog(const std::vector<std::string> &args, const fs::path &in,
               bool with_bridge = true) {
  std::vector<std::string> argv = {ICV_ICONV_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(in.string());
  return run(argv, "/dev/null",
             {with_bridge ? GCONV : "GCONV_PATH", "ICV_MODULE_PATH"});
}

#define SKIP_UNDER_SANITIZERS()                                                \
  if (ICV_BRIDGE_SANITIZED) {                                                  \
    GTEST_SKIP() << "iconv(1) cannot load a sanitized bridge";                 \
  }

// Every kind of text: the same bytes as the module's own conversion, and as
// icvconv's when it is built.
TEST(IconvProgram, ConvertsEveryKindOfText) {
  SKIP_UNDER_SANITIZERS();
  temp_dir dir;
  for (const text &t : texts()) {
    SCOPED_TRACE(t.name);
    const fs::path in = dir.path() / t.name;
    write_file(in, t.data);
    const ran r = iconv_prog({"-f", FROM, "-t", TO}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    int err = 0;
    const bytes want = reference(t.data, 0, &err);
    ASSERT_EQ(err, 0);
    EXPECT_TRUE(r.out == want) << to_hex(r.out).substr(0, 120);
    if (ICV_ICONVCONV[0] != '\0') {
      const ran ours =
          run({ICV_ICONVCONV, "-f", FROM, "-t", TO, in.string()}, "/dev/null");
      EXPECT_EQ(ours.status, 0) << ours.err;
      EXPECT_TRUE(ours.out == r.out) << "icvconv differs";
    }
  }
}

// Illegal input: without -c the output stops there and iconv fails; with -c
// or //IGNORE the output is the module's discard output and the exit status
// is what glibc's own UTF-32BE module (UTF-32LE, for the little-endian
// module) gives on the same bytes.
TEST(IconvProgram, DiscardsLikeTheModuleAndExitsLikeGlibc) {
  SKIP_UNDER_SANITIZERS();
  struct tc {
    const char *name;
    bytes in;
  } cases[] = {
      {"middle",
       hex("00 00 00 41 00 00 D8 00 00 00 00 42 00 11 00 00 00 00 00 0A")},
      {"only-illegal", hex("00 00 DC 00 00 11 00 00")},
      {"at-end", hex("00 00 00 41 00 00 DF FF")},
      {"valid", hex("00 00 00 41 00 01 F6 00")},
  };
  temp_dir dir;
  for (const glibc_twin &t : GLIBC_TWINS) {
    for (const tc &c : cases) {
      SCOPED_TRACE(std::string(t.ours) + " " + c.name);
      const fs::path in = dir.path() / c.name;
      const bytes text = in_order(t, c.in);
      write_file(in, text);
      int err = 0;
      const bytes stopped = reference(t, text, 0, &err);
      const ran plain = iconv_prog({"-f", t.ours, "-t", TO}, in);
      EXPECT_EQ(to_hex(plain.out), to_hex(stopped));
      EXPECT_EQ(plain.status, err == 0 ? 0 : 1) << plain.err;

      const bytes discarded = reference(t, text, ICV_FLAG_ILLEGAL_DISCARD);
      for (const char *to : {TO, "UTF-16BE//IGNORE"}) {
        const bool c_flag = std::string(to) == TO;
        SCOPED_TRACE(c_flag ? "-c" : "//IGNORE");
        std::vector<std::string> args = {"-f", t.ours, "-t", to};
        if (c_flag) {
          args.insert(args.begin(), "-c");
        }
        const ran r = iconv_prog(args, in);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(to_hex(r.out), to_hex(discarded));
        args[c_flag ? 2 : 1] = t.glibc;
        const ran glibc = iconv_prog(args, in, false);
        EXPECT_EQ(r.status, glibc.status) << r.err << glibc.err;
      }
      if (ICV_ICONVCONV[0] != '\0') {
        const ran ours =
            run({ICV_ICONVCONV, "-c", "-f", t.ours, in.string()}, "/dev/null");
        EXPECT_EQ(to_hex(ours.out), to_hex(discarded)) << "icvconv -c differs";
      }
    }
  }
}

// The bundled sample (little-endian mark, one lone surrogate near its end):
// without -c both converters stop at the surrogate, with -c both omit it.
// The exit status under -c is compared with glibc's UTF-32 module, which
// reads the marked text the same way (its UTF-32BE would reject every
// character of it).
TEST(IconvProgram, BundledSampleLikeIcvconv) {
  SKIP_UNDER_SANITIZERS();
  if (!fs::exists(ICV_SAMPLE_FILE)) {
    GTEST_SKIP() << ICV_SAMPLE_FILE << " is missing";
  }
  const fs::path sample = ICV_SAMPLE_FILE;
  int err = 0;
  const bytes stopped = reference(read_file(sample), 0, &err);
  EXPECT_EQ(err, EILSEQ);
  const ran plain = iconv_prog({"-f", FROM, "-t", TO}, sample);
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.out == stopped);
  const bytes discarded =
      reference(read_file(sample), ICV_FLAG_ILLEGAL_DISCARD);
  const ran c = iconv_prog({"-c", "-f", FROM, "-t", TO}, sample);
  EXPECT_TRUE(c.out == discarded);
  EXPECT_EQ(c.status,
            iconv_prog({"-c", "-f", "UTF-32", "-t", TO}, sample, false).status);
  if (ICV_ICONVCONV[0] != '\0') {
    EXPECT_TRUE(run({ICV_ICONVCONV, sample.string()}, "/dev/null").out ==
                plain.out);
    EXPECT_TRUE(run({ICV_ICONVCONV, "-c", sample.string()}, "/dev/null").out ==
                c.out);
  }
}

// Another target is an unsupported conversion, said as glibc says it of
// its own, before anything is read.
TEST(IconvProgram, ChainThroughTheBridgeFailsCleanly) {
  SKIP_UNDER_SANITIZERS();
  temp_dir dir;
  write_file(dir.path() / "in", hex("00 00 00 41"));
  for (const char *to : {"UTF-8", "UTF-16", "UTF-32BE//IGNORE"}) {
    SCOPED_TRACE(to);
    const ran r = iconv_prog({"-f", FROM, "-t", to}, dir.path() / "in");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              std::string(ICV_ICONV_PROGRAM) + ": conversion from `" + FROM +
                  "' is not supported")
        << r.err;
  }
}

TEST(IconvProgram, GlibcsOwnConversionsUnchanged) {
  SKIP_UNDER_SANITIZERS();
  temp_dir dir;
  const bytes in = hex("00 00 FE FF 00 00 00 41 00 01 F6 00 00 00 FF FE");
  write_file(dir.path() / "in", in);
  for (const char *from : {"UTF-32BE", "UTF-32", "UCS-4", "UTF-16BE"}) {
    for (const char *to : {TO, "UTF-8", "UTF-16"}) {
      SCOPED_TRACE(std::string(from) + " -> " + to);
      const ran a = iconv_prog({"-f", from, "-t", to}, dir.path() / "in");
      const ran b =
          iconv_prog({"-f", from, "-t", to}, dir.path() / "in", false);
      EXPECT_EQ(a.status, b.status);
      EXPECT_TRUE(a.out == b.out);
    }
  }
}

// The list names every conversion module of the directory once, upper-cased
// as glibc compares names, and each source to and from glibc's INTERNAL
// (which the bridge refuses, so that other targets are unsupported), and
// nothing else.
TEST(GconvModulesList, ListsEachModuleOnce) {
  temp_dir dir;
  for (const char *f :
       {"UTF-32-BIG-ENDIAN+UTF-16BE.so", "utf-32-big-endian+utf-16be.so",
        "Ab.c:d_e-f+X.so", "A+B+C.so", "NOPLUS.so", ".X+Y.so", "X+.so",
        "P+Q.txt", "icv-gconv.so"}) {
    write_file(dir.path() / f, {});
  }
  fs::create_directory(dir.path() / "D+E.so");
  const fs::path list = dir.path() / "gconv-modules";
  const ran r = run(
      {ICV_GCONV_MODULES_TOOL, dir.path().string(), list.string(), "icv-gconv"},
      "/dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  const bytes b = read_file(list);
  std::string lines;
  std::istringstream in(std::string(b.begin(), b.end()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') {
      lines += line + "\n";
    }
  }
  EXPECT_EQ(lines, "module  AB.C:D_E-F//  INTERNAL  icv-gconv  1\n"
                   "module  AB.C:D_E-F//  X//  icv-gconv  1\n"
                   "module  INTERNAL  AB.C:D_E-F//  icv-gconv  1\n"
                   "module  INTERNAL  UTF-32-BIG-ENDIAN//  icv-gconv  1\n"
                   "module  UTF-32-BIG-ENDIAN//  INTERNAL  icv-gconv  1\n"
                   "module  UTF-32-BIG-ENDIAN//  UTF-16BE//  icv-gconv  1\n");
  EXPECT_FALSE(fs::exists(dir.path() / "gconv-modules.tmp"));
}

ran probe(const std::vector<std::string> &args, const fs::path &gconv_dir) {
  std::vector<std::string> argv = {ICV_BRIDGE_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "/dev/null",
             {"GCONV_PATH=" + gconv_dir.string(), "ICV_MODULE_PATH"});
}

std::string text_of(const ran &r) {
  return std::string(r.out.begin(), r.out.end());
}

// A module directory of its own: the bridge, its list and `module`.
void make_module_dir(const fs::path &dir, const char *module) {
  fs::copy_file(ICV_BRIDGE_FILE, dir / "icv-gconv.so");
  fs::copy_file(fs::path(ICV_BRIDGE_DIR) / "gconv-modules",
                dir / "gconv-modules");
  fs::copy_file(module, dir / "UTF-32-BIG-ENDIAN+UTF-16BE.so");
}

TEST(IconvProcess, ConvertsThroughGconvPath) {
  const ran r = probe({"once"}, ICV_BRIDGE_DIR);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(r), "iconv 0 0 00 41\n");
}

TEST(IconvProcess, ModuleOfAnotherInterfaceVersionIsRefused) {
  temp_dir dir;
  make_module_dir(dir.path(), ICV_FAKE_MODULE_FILE);
  const ran r = probe({"once"}, dir.path());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  // Refused at open, or failing every call: never a conversion.
  const std::string out = text_of(r);
  EXPECT_TRUE(out.rfind("open ", 0) == 0 ||
              out == "iconv -1 " + std::to_string(EBADF) + "\n")
      << out;
}

TEST(IconvProcess, ReopenAfterTheModuleWentAwayDoesNotCrash) {
  temp_dir dir;
  make_module_dir(dir.path(), icv_test::module_path().c_str());
  const fs::path module = dir.path() / "UTF-32-BIG-ENDIAN+UTF-16BE.so";
  const ran r = probe({"reopen", module.string()}, dir.path());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string out = text_of(r);
  const std::string first = "iconv 0 0 00 41\n";
  ASSERT_EQ(out.substr(0, first.size()), first);
  const std::string second = out.substr(first.size());
  EXPECT_TRUE(second.rfind("open ", 0) == 0 ||
              second == "iconv -1 " + std::to_string(EBADF) + "\n")
      << second;
}

} // namespace
