// icvconv end to end: options, files and pipes, exit statuses and messages,
// -o, output independent of how the input arrives, and bounded memory.
#include "icv_subprocess.h"
#include "icv_test_util.h"

#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using icv_test::bytes;
using icv_test::cat;
using icv_test::hex;
using icv_test::to_hex;
using icv_test::utf16;
using icv_test::utf32;

namespace {

using icv_test::run_result;

// icvconv's own options: the executable too (a privileged copy, say).
struct run_options : icv_test::run_options {
  // Sits in this derived struct only, so run() moves it into argv before the options are handed on
  // as the base type.
  std::string exe = ICVCONV_PATH;
};

// Runs icvconv with args. The environment is the test's own without
// ICV_MODULE_PATH, changed by opts.env.
run_result run(const std::vector<std::string> &args,
               const run_options &opts = {}) {
  std::vector<std::string> argv{opts.exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // This copy slices off exe, which argv[0] already carries, and leaves the caller's options
  // unchanged.
  icv_test::run_options o = opts;
  // The bare name removes the variable. It goes in front so that a test's own
  // "ICV_MODULE_PATH=..." entry in opts.env comes after the removal and still takes effect.
  o.env.insert(o.env.begin(), "ICV_MODULE_PATH");
  return icv_test::run(argv, o);
}

// For tests that vary nothing but standard input. Cases that name their files pass {} here, so the
// program finds nothing on standard input.
run_result run_in(const std::vector<std::string> &args, const bytes &input) {
  run_options o;
  o.input = input;
  return run(args, o);
}

// A temporary directory of the test's own, removed at scope end.
class TempDir : public icv_test::temp_dir {
public:
  TempDir() : temp_dir("icv-cli") {}
};

using icv_test::read_file;

// U+FEFF stored as four little-endian bytes. Read big-endian it would be 0xFFFE0000, far beyond
// U+10FFFF, so the mark cannot be confused with a big-endian character.
const bytes le_bom = hex("FF FE 00 00");
// A lone surrogate value: a whole four-byte unit that UTF-32 may not hold. Messages print the
// value and not the bytes, so this constant and le_d800 are both reported as 0x0000D800.
const bytes be_d800 = hex("00 00 D8 00");
const bytes le_d800 = hex("00 D8 00 00");

} // namespace

TEST(Cli, PoliciesExitStatusesAndMessages) {
  // "A" takes bytes 0 to 3, the illegal value 4 to 7 and "B" 8 to 11, hence the "byte 4" in the
  // messages expected below.
  const bytes ab_bad = cat({utf32("A"), be_d800, utf32("B")});
  // One whole character and then half of one, which is reported as an incomplete character at byte
  // 4 with 2 bytes left over.
  const bytes a_short = cat({utf32("A"), hex("00 00")});
  const bytes il_a = cat({utf32("A"), be_d800});
  // What --hex-escape makes of be_d800: each of its four bytes 00 00 D8 00 becomes its own IL--XX
  // text.
  const bytes hex_text = utf16("IL--00IL--00IL--D8IL--00");
  // Each row gives the whole of output, status and messages. The plain -c row feeds A, D800, B,
  // D800 and three stray bytes: two illegal values and the cut-short end make the "3 characters",
  // the first at byte 4. A supplementary character becomes a pair: 0x1F600 - 0x10000 = 0xF600,
  // whose upper ten bits give D83D and lower ten bits DE00.
  struct Case {
    std::vector<std::string> args;
    bytes input, out;
    int status;
    std::string err; // the whole of standard error
  } cases[] = {
      {{}, utf32("Hi"), utf16("Hi"), 0, ""},
      {{"-f", "utf-32", "-t", "utf-16be"},
       cat({le_bom, utf32("Hi", true)}),
       utf16("Hi"),
       0,
       ""},
      {{},
       cat({utf32("x"), hex("00 01 F6 00")}),
       cat({utf16("x"), hex("D8 3D DE 00")}),
       0,
       ""},
      {{},
       ab_bad,
       utf16("A"),
       1,
       "icvconv: \"-\": illegal input at byte 4 (value 0x0000D800)\n"},
      {{"-"},
       cat({le_bom, utf32("A", true), le_d800}),
       utf16("A"),
       1,
       "icvconv: \"-\": illegal input at byte 8 (value 0x0000D800)\n"},
      {{},
       a_short,
       utf16("A"),
       1,
       "icvconv: \"-\": incomplete character at byte 4 (2 bytes)\n"},
      {{"-c"},
       cat({ab_bad, be_d800, hex("00 00 00")}),
       utf16("AB"),
       1,
       "icvconv: \"-\": omitted 3 characters, the first at byte 4\n"},
      {{"--discard", "--replace", "--hex-escape"},
       ab_bad,
       utf16("AB"),
       1,
       "icvconv: \"-\": omitted 1 character, the first at byte 4\n"},
      {{"--replace"},
       cat({ab_bad, hex("00")}),
       cat({utf16("A"), hex("FF FD"), utf16("B"), hex("FF FD")}),
       0,
       ""},
      {{"--hex-escape"}, il_a, cat({utf16("A"), hex_text}), 0, ""},
      {{"--hex-escape"},
       a_short,
       utf16("A"),
       1,
       "icvconv: \"-\": incomplete character at byte 4 (2 bytes)\n"},
      {{"--hex-escape", "--replace"},
       cat({il_a, hex("00")}),
       cat({utf16("A"), hex_text, hex("FF FD")}),
       0,
       ""},
      {{"--restore-hex"}, utf32("IL--D8NI--4a"), hex("D8 4A"), 0, ""},
      {{"--restore-hex=NI"},
       utf32("IL--D8NI--4a"),
       cat({utf16("IL--D8"), hex("4A")}),
       0,
       ""},
      {{"--restore-hex=IL"},
       utf32("IL--D8NI--4a"),
       cat({hex("D8"), utf16("NI--4a")}),
       0,
       ""},
      {{"--flags", "0x100"}, ab_bad, utf16("AB"), 0, ""},
      {{"--flags=2"},
       ab_bad,
       cat({utf16("A"), hex("FF FD"), utf16("B")}),
       0,
       ""},
      {{"--check"}, utf32("fine"), {}, 0, ""},
      {{"--check", "--replace", "-c"},
       ab_bad,
       {},
       1,
       "icvconv: \"-\": illegal input at byte 4 (value 0x0000D800)\n"},
      {{"--check"},
       a_short,
       {},
       1,
       "icvconv: \"-\": incomplete character at byte 4 (2 bytes)\n"},
      {{"--progress"},
       utf32("Hi"),
       utf16("Hi"),
       0,
       ""}, // stderr is no terminal
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const auto r = run_in(c.args, c.input);
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(to_hex(r.out), to_hex(c.out));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, UsageAndModuleErrorsExitTwo) {
  TempDir d;
  // Carries a module's name but is no ELF file. The lookup for "-f junk" therefore finds it, in
  // spite of the different case, and the failure comes from loading it.
  d.file("JUNK+UTF-16BE.so", hex("00 01 02 03"));
  // The number rows sit just outside an unsigned 32-bit range: -1 is below it and 0x100000000 is
  // one past 0xFFFFFFFF, so neither may be wrapped into a valid value. Rows with the same
  // arguments check different parts of one message.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--flags", "1", "-c"}, "--flags cannot be combined"},
      {{"--flags", "1", "--restore-hex"}, "--flags cannot be combined"},
      {{"--flags", "-1"}, "--flags takes a number"},
      {{"--flags", "0x100000000"}, "--flags takes a number"},
      {{"--check", "-o", d / "out"}, "--check writes nothing"},
      {{"--restore-hex=XX"}, "--restore-hex takes IL, NI or all"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-Z"}, "unknown option '-Z'"},
      {{"-f"}, "needs an argument"},
      {{"-f", "NOPE"},
       "icvconv: no module for the conversion from \"NOPE\" to \"UTF-16BE\""},
      {{"-t", "no-such-set"}, "; available: UTF-32-"},
      {{"-t", "no-such-set"}, "UTF-32-BIG-ENDIAN -> UTF-16BE"},
      {{"-t", "no-such-set"}, "UTF-32-LITTLE-ENDIAN -> UTF-16BE"},
      {{"-f", "../../etc/x"},
       "invalid encoding name \"../../etc/x\": it starts with '.'"},
      {{"-t", "a b"}, "invalid encoding name \"a b\": byte 1 is not"},
      {{"--module-dir", d / "missing"}, "module directory"},
      {{"--module-dir", d.path().string(), "-f", "junk"}, "cannot load module"},
      {{d / "nofile"},
       "icvconv: \"" + d / "nofile" + "\": No such file or directory"},
      {{d.path().string()}, "Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    // The input is valid in every case, so a status of 2 can come only from the arguments.
    const auto r = run_in(c.args, utf32("A"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // An error of this kind must show before anything is written, since a reader of the pipe would
    // otherwise take a fragment for output.
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Cli, HelpVersionAndList) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string text(help.out.begin(), help.out.end());
  // "Exit status" is no option but a heading that the help text must hold too.
  for (const char *opt :
       {"--from-code", "--to-code", "--discard", "--replace", "--hex-escape",
        "--restore-hex[=IL|NI|all]", "--flags", "--list", "--module-dir",
        "--output", "--progress", "--check", "--version", "Exit status"}) {
    EXPECT_NE(text.find(opt), std::string::npos) << opt;
  }
  // A synopsis: the reference is the manual page.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 25) << text;
  EXPECT_TRUE(text.ends_with("man icvconv\n")) << text;
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(
      std::string(version.out.begin(), version.out.end()).rfind("icvconv ", 0),
      0u);

  // One directory is named on the command line and one through the environment, so the listing has
  // to show both sources next to the default directory.
  TempDir mine, env;
  // A link to the built module under an invented name. The listing goes by file names, and a
  // conversion from MINE really runs, which the end of this test uses.
  fs::create_symlink(ICV_TEST_MODULE_FILE, mine.path() / "MINE+UTF-16BE.so");
  // An empty file is enough: the listing reports the bridge by its presence in the directory.
  mine.file("icv-gconv.so", {});
  mine.file("README", {});
  // The line "M MINE" makes M another name for MINE.
  mine.file("aliases", icv_test::bytes{'M', ' ', 'M', 'I', 'N', 'E', '\n'});
  fs::create_symlink(ICV_TEST_MODULE_FILE, env.path() / "ENV+UTF-16BE.so");
  run_options o;
  o.env = {"ICV_MODULE_PATH=" + env.path().string()};
  const auto list = run({"-l", "--module-dir", mine.path().string()}, o);
  EXPECT_EQ(list.status, 0);
  const std::string l(list.out.begin(), list.out.end());
  // The lines expected for --module-dir use the resolved path, while those for ICV_MODULE_PATH use
  // the path as it was given.
  const std::string m = fs::canonical(mine.path()).string();
  for (const std::string &line : std::vector<std::string>{
           m + " (--module-dir)\n",
           "  MINE -> UTF-16BE  " + m + "/MINE+UTF-16BE.so\n",
           "  alias M = MINE\n",
           "  glibc iconv bridge: not registered with glibc; used with "
           "GCONV_PATH=" +
               m + " (" + m + "/icv-gconv.so)\n",
           env.path().string() + " (ICV_MODULE_PATH)\n", "  ENV -> UTF-16BE  ",
           "  glibc iconv bridge: not installed\n", " (default)\n",
           "  UTF-32-BIG-ENDIAN -> UTF-16BE  ",
           "  alias UTF-32 = UTF-32-BIG-ENDIAN\n"}) {
    // Each line is looked for by itself, so this loop says nothing about their order; the sorted
    // listing further down does.
    EXPECT_NE(l.find(line), std::string::npos) << line << "\nin:\n" << l;
  }
  EXPECT_EQ(l.find("README"), std::string::npos);
  // The bridge's own line ends in "icv-gconv.so)", with a parenthesis, so this text can match only
  // a conversion line that has another indented line after it.
  EXPECT_EQ(l.find("icv-gconv.so\n  "), std::string::npos); // not a conversion

  // Conversions in order of their names, whatever the directory's order.
  TempDir many;
  // Created out of order, with BB as a name that begins with another one, so that directory order
  // cannot pass for sorted order by creation alone.
  for (const char *name : {"E", "B", "D", "A", "C", "BB"}) {
    fs::create_symlink(ICV_TEST_MODULE_FILE,
                       many.path() / (std::string(name) + "+UTF-16BE.so"));
  }
  const auto sorted = run({"-l", "--module-dir", many.path().string()});
  const std::string ls(sorted.out.begin(), sorted.out.end());
  const std::string md = fs::canonical(many.path()).string();
  std::string want = md + " (--module-dir)\n";
  for (const char *name : {"A", "B", "BB", "C", "D", "E"}) {
    want += std::string("  ") + name + " -> UTF-16BE  " + md + "/" + name +
            "+UTF-16BE.so\n";
  }
  // Compared as a prefix because further directories are listed after this one.
  EXPECT_TRUE(ls.starts_with(want)) << ls;

  // The alias of the first directory applies when converting.
  const auto via =
      run_in({"--module-dir", mine.path().string(), "-f", "m"}, utf32("ok"));
  // Success needs the whole chain: "m" matches the alias M without regard to case, M stands for
  // MINE, and MINE+UTF-16BE.so links to the built module.
  EXPECT_EQ(via.status, 0) << via.err;
  EXPECT_EQ(via.out, utf16("ok"));
}

// A little-endian text without a mark, as Linux programs write UTF-32, goes
// through the little-endian module to the bytes Python's "utf-32-le" decoder
// gives; the big-endian module refuses its first character.
TEST(Cli, LittleEndianTextWithoutAMarkThroughTheLittleEndianModule) {
  // Picked for the edges: D7FF and E000 on either side of the surrogates, 10000 and 10FFFF at the
  // ends of the supplementary range, a zero, and FEFF away from the start, where it is text and
  // not a mark.
  const std::vector<uint32_t> chars = {
      '=', 'x',  0xE9,    0x4E2D, 0x1F600,  0xFEFF, 0xFFFD,
      0,   '\n', 0x10000, 0xE000, 0x10FFFF, 0xD7FF, 'z'};
  const bytes text = utf32(chars, true);
  TempDir d;
  const auto file = d.file("plain-le", text);
  const auto r = run_in({"-f", "UTF-32-LITTLE-ENDIAN", file}, {});
  EXPECT_EQ(r.status, 0) << r.err;
#ifdef ICV_PYTHON3
  // A second decoder, independent of the modules, gives the expected bytes. The file name is
  // passed as an argument, so it needs no quoting inside the script.
  const auto py = icv_test::run(
      {ICV_PYTHON3, "-c",
       "import codecs, sys\n"
       "data = open(sys.argv[1], 'rb').read()\n"
       "out = codecs.decode(data, 'utf-32-le').encode('utf-16-be')\n"
       "sys.stdout.buffer.write(out)\n",
       file});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(to_hex(r.out), to_hex(py.out));
#endif
  // Fourteen characters of two bytes each, plus two more bytes for each of 1F600, 10000 and
  // 10FFFF: 28 + 6 = 34.
  EXPECT_EQ(r.out.size(), 2 * chars.size() + 2 * 3); // three pairs
  // Replacing does not hide a wrong byte order: nothing is replaced.
  const auto replaced =
      run_in({"-f", "UTF-32-LITTLE-ENDIAN", "--replace", file}, {});
  EXPECT_EQ(replaced.status, 0);
  EXPECT_EQ(replaced.out, r.out);
  const auto be = run_in({"-f", "UTF-32-BIG-ENDIAN", file}, {});
  // The leading '=' is stored as 3D 00 00 00, which read big-endian is 0x3D000000 and beyond
  // U+10FFFF, so the run stops at the first character.
  EXPECT_EQ(be.status, 1);
  EXPECT_NE(be.err.find("at byte 0 (value 0x3D000000)"), std::string::npos)
      << be.err;
}

TEST(Cli, FilesAreTextsOfTheirOwnAndAFailureStopsTheRun) {
  TempDir d;
  // This file carries a little-endian mark and the next one has none, so the order of the inputs
  // shows whether a byte order leaks from one text into another.
  const auto le = d.file("le", cat({le_bom, utf32("Le", true)}));
  const auto be = d.file("be", utf32("Be"));
  const auto bad = d.file("bad", cat({le_bom, utf32("x", true), le_d800}));
  auto r = run_in({le, "-", be}, utf32("In"));
  EXPECT_EQ(r.status, 0);
  // "In" and "Be" are big-endian without a mark and follow a little-endian file. They come out
  // right only if each input starts afresh in the default order.
  EXPECT_EQ(r.out, utf16("LeInBe"));

  // Offsets count from the start of the failing file.
  r = run_in({be, bad, le}, {});
  // In the bad file the mark takes bytes 0 to 3 and "x" 4 to 7, so the illegal value is at byte 8.
  // The eight bytes of the file before it are not counted, and the file after it is not converted.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, utf16("Bex"));
  EXPECT_EQ(r.err, "icvconv: \"" + bad +
                       "\": illegal input at byte 8 (value 0x0000D800)\n");

  // Under -c every file is converted and each with omissions is reported.
  r = run_in({"-c", bad, be, bad}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, utf16("xBex"));
  EXPECT_EQ(r.err, "icvconv: \"" + bad +
                       "\": omitted 1 character, the first at byte 8\n"
                       "icvconv: \"" +
                       bad + "\": omitted 1 character, the first at byte 8\n");

  // An input that cannot be opened is reported and passed over; the run
  // goes on, and its status tells.
  r = run_in({be, d / "missing", le, d / "missing", bad}, {});
  // The last file also fails with illegal input, which alone would give 1; the status 2 of the
  // inputs that could not be opened prevails.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, utf16("BeLex"));
  const std::string missing =
      "icvconv: \"" + d / "missing" + "\": No such file or directory\n";
  EXPECT_EQ(r.err, missing + missing + "icvconv: \"" + bad +
                       "\": illegal input at byte 8 (value 0x0000D800)\n");
}

TEST(Cli, FileNamesInMessagesAreQuoted) {
  // A name may hold anything but '/' and NUL; in a message it must neither
  // end the line nor reach the terminal as control.
  TempDir d;
  // Printed raw, the newline would start a second line that looks like a message of icvconv's own,
  // and the escape sequence would clear the terminal.
  const std::string forged = "x\nicvconv: all is well\033[2J";
  // A quote, a tab, a backslash and a two-byte UTF-8 character. The backslash must be escaped as
  // well, or a name holding the text "\x0A" would look the same as one holding a newline.
  const std::string odd = "q\"uo\te\\\xC3\xA9";
  d.file(odd, cat({utf32("x"), be_d800}));
  // Writes to /dev/full fail with "No space left on device", which brings an output name into a
  // message. The carriage return at the end of the link's name is what has to be escaped.
  fs::create_symlink("/dev/full", d.path() / "full\r");
  const std::string dir = d.path().string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{d / forged},
       "icvconv: \"" + dir +
           "/x\\x0Aicvconv: all is well\\x1B[2J\": No such file or "
           "directory\n"},
      {{d / odd},
       "icvconv: \"" + dir +
           "/q\\x22uo\\x09e\\x5C\\xC3\\xA9\": illegal input at byte 4 (value "
           "0x0000D800)\n"},
      {{"-o", d / "full\r", "-"},
       "icvconv: \"" + dir +
           "/full\\x0D\": write error: No space left on device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    run_options o;
    o.input = utf32("A");
    o.env = {"LC_ALL=C"}; // every byte beyond ASCII escaped
    const auto r = run(c.args, o);
    EXPECT_NE(r.status, 0);
    // The whole of standard error is compared, so an extra line or an unescaped byte fails the
    // test.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, OutputFileReplacedOnlyOnSuccess) {
  TempDir d;
  const auto good = d.file("good", utf32("new"));
  // Its "x" converts before the illegal value is met, so the failing run does have output that
  // must not reach the target.
  const auto bad = d.file("bad", cat({utf32("x"), be_d800}));
  const auto target = d.file("target", hex("01 02 03"));
  // A mode that differs from the usual default for new files, so that the check after the
  // replacement can tell a kept mode from a fresh one.
  chmod(target.c_str(), 0640);

  auto r = run_in({"-o", target, bad}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(target), hex("01 02 03"));
  // The input that cannot be opened comes once after and once before a good one. In both orders
  // the run goes on to convert the good file, and still its output must not replace the target.
  for (const auto &inputs : {std::vector<std::string>{good, d / "missing"},
                             std::vector<std::string>{d / "missing", good}}) {
    r = run_in({"-o", target, inputs[0], inputs[1]}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(target), hex("01 02 03"));
  }
  // A failed run must also clear away its temporary file; a leftover would show here as a further
  // entry.
  EXPECT_EQ(d.entries(), (std::vector<std::string>{"bad", "good", "target"}));

  r = run_in({"-o", target, good}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(target), utf16("new"));
  struct stat st {};
  stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Under -c with omissions the output still replaces the file.
  r = run_in({"-c", "-o", target, bad}, {});
  // Status 1 by itself does not mean that the target was kept: omissions under -c count as a
  // finished conversion, unlike the illegal input above.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(target), utf16("x"));

  // Onto its own input.
  const auto self = d.file("self", cat({le_bom, utf32("self", true)}));
  // Opening the output in place would truncate the input before it was read. This works because
  // the old file stays whole until the new one replaces it.
  r = run_in({"--output", self, self}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(self), utf16("self"));

  r = run_in({"-o", d / "no/such/dir/out"}, utf32("A"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos)
      << r.err;
}

TEST(Cli, OutputNamesUpToTheLongestAllowed) {
  // The temporary file's name is longer than the target's unless the
  // target's is long; it must fit wherever the target's fits.
  TempDir d;
  // Asked of the directory itself, since the limit depends on the file system that holds it.
  const long name_max = pathconf(d.path().c_str(), _PC_NAME_MAX);
  // Keeps the lengths below positive, the smallest being the limit less 17.
  ASSERT_GT(name_max, 20);
  const bytes text = utf32("long");
  // Three lengths step across the point 16 bytes below the limit, and the last is the limit
  // itself. With a limit of 255 they are 238, 239, 240 and 255.
  for (const long length :
       {name_max - 17, name_max - 16, name_max - 15, name_max}) {
    SCOPED_TRACE(length);
    const std::string name(static_cast<std::size_t>(length), 'n');
    const auto r = run_in({"-o", d / name}, text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d / name), utf16("long"));
    // The target is the sole entry, so no temporary file was left behind at this length.
    EXPECT_EQ(d.entries(), std::vector<std::string>{name});
    // Removed so that the next round's check of the directory again expects a single name.
    fs::remove(d / name);
  }
}

TEST(Cli, OutputWhoseDirectoryTakesNoTemporaryIsNamedAsSuch) {
  // The target may be writable when its directory is not: the message
  // names what failed, and what to do instead.
  TempDir d;
  const std::string locked = d / "locked";
  fs::create_directory(locked);
  const auto target = d.file("locked/target", hex("01 02 03"));
  // Writable by everyone, so the refusal has to come from the directory and not from the file.
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  // Without write permission on the directory no new file can be created in it, whatever the modes
  // of the files it holds.
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // The run may be made as another user, who has to be able to pass through the temporary
  // directory to reach the target.
  ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
  const std::string hint = " (the output replaces the file only as a whole; "
                           "write to standard output instead)\n";
  // The first two targets exist and so get the message about the temporary file, with the hint.
  // Files cannot be created beside /proc/self/comm by anyone, hence the different reason. The
  // third target does not exist, so the message names the target itself and leaves the hint out.
  const struct {
    std::string target, err;
  } cases[] = {
      {target, "icvconv: cannot create a temporary file beside \"" + target +
                   "\": Permission denied" + hint},
      {"/proc/self/comm",
       "icvconv: cannot create a temporary file beside \"/proc/self/comm\": "
       "No such file or directory" +
           hint},
      // No file to replace: the target itself cannot be created.
      {d / "none/out",
       "icvconv: \"" + d / "none/out" + "\": No such file or directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    run_options o;
    o.input = utf32("A");
    o.as_user = geteuid() == 0 ? 65534 : -1; // root could write anywhere
    const auto r = run({"-o", c.target}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // The program had the right to write the target directly but must not fall back to doing so.
  EXPECT_EQ(read_file(target), hex("01 02 03"));
  // Gives back write permission so that the file inside can be deleted when the temporary
  // directory is removed.
  chmod(locked.c_str(), 0755);
}

TEST(Cli, OutputTheUserMayNotWriteIsRefusedAndDashIsStandardOutput) {
  TempDir d;
  ASSERT_EQ(chmod(d.path().c_str(), 0777), 0); // the directory takes a rename
  const auto target = d.file("target", hex("01 02 03"));
  // A rename needs rights on the directory alone and would succeed here. The refusal therefore
  // shows that the file's own permissions are respected too.
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  run_options o;
  o.input = utf32("A");
  o.as_user = geteuid() == 0 ? 65534 : -1; // root may write it
  const auto r = run({"-o", target}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "icvconv: \"" + target + "\": Permission denied\n");
  EXPECT_EQ(read_file(target), hex("01 02 03"));
  EXPECT_EQ(d.entries(), std::vector<std::string>{"target"});

  // -o - writes standard output and creates no file "-".
  const fs::path here = fs::current_path();
  // The child inherits the working directory, so a file named "-" would be created in d, where the
  // check of the entries below would find it.
  fs::current_path(d.path());
  const auto dash = run_in({"-o", "-"}, utf32("Hi"));
  // The working directory belongs to the whole test process, so it is put back before anything
  // else runs.
  fs::current_path(here);
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, utf16("Hi"));
  EXPECT_EQ(d.entries(), std::vector<std::string>{"target"});
}

TEST(Cli, OutputKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of other owners need root";
  }
  // The replacement takes the target's owner, group and mode; where it
  // cannot take both owner and group, it loses the set-user-ID, set-group-ID
  // and sticky bits, which would otherwise grant its new owner's rights.
  TempDir d;
  // The rows run as user 65534 must be able to create and rename files in this directory.
  ASSERT_EQ(chmod(d.path().c_str(), 0777), 0);
  const std::string target = d / "target";
  // Root keeps everything, special bits included. User 65534 cannot give files away, so the file
  // becomes its own and 06777 turns into 0777. In the last row membership of 12346 preserves the
  // group but not the owner, and that is still enough to drop the set-group-ID bit: 02777 turns
  // into 0777.
  const struct {
    mode_t mode;
    int as_user;
    std::vector<gid_t> groups;
    uid_t uid;
    gid_t gid;
    mode_t mode_after;
  } cases[] = {
      {0640, -1, {}, 12345, 12346, 0640},
      {04755, -1, {}, 12345, 12346, 04755},
      {07755, -1, {}, 12345, 12346, 07755},
      {06777, 65534, {}, 65534, 65534, 0777},
      {02777, 65534, {12346}, 65534, 12346, 0777},
  };
  for (const auto &c : cases) {
    char trace[64];
    std::snprintf(trace, sizeof trace, "mode %o as %d", c.mode, c.as_user);
    SCOPED_TRACE(trace);
    // Written anew in each round, because the round before has replaced the file and perhaps
    // changed its owner.
    d.file("target", hex("01 02 03"));
    // The owner is set before the mode because Linux clears the set-user-ID and set-group-ID bits
    // of an executable file when its owner changes.
    ASSERT_EQ(chown(target.c_str(), 12345, 12346), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    run_options o;
    o.input = utf32("new");
    o.as_user = c.as_user;
    o.groups = c.groups;
    const auto r = run({"-o", target}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target), utf16("new"));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // The mask takes in the set-user-ID, set-group-ID and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    EXPECT_EQ(d.entries(), std::vector<std::string>{"target"});
  }
}

TEST(Cli, OutputThroughSymbolicLinks) {
  // -o through a link writes the file the link names and leaves the link.
  TempDir d;
  const fs::path sub = d.path() / "sub";
  fs::create_directory(sub);
  const auto real = d.file("sub/real", hex("01 02 03"));
  // A relative link is resolved from the directory that holds it, not from the working directory
  // of the process.
  fs::create_symlink("sub/real", d.path() / "rel");
  // An absolute link to another link, so that reaching the real file takes two steps.
  fs::create_symlink(d / "rel", d.path() / "chain");
  fs::create_symlink("sub/none", d.path() / "dangling");
  // Resolved inside icvconv, where it names that process's standard output and not the test's.
  fs::create_symlink("/proc/self/fd/1", d.path() / "stdout");
  fs::create_symlink("/dev/null", d.path() / "null");
  const std::vector<std::string> names = {"chain", "dangling", "null",
                                          "rel",   "stdout",   "sub"};
  // Run after each write. "sub" is a real directory and so exempt from the link check. The check
  // of /dev/null matters when the tests run as root, since a rename onto it would put a regular
  // file in the device's place.
  const auto links_stay = [&] {
    EXPECT_EQ(d.entries(), names);
    for (const auto &n : names) {
      EXPECT_TRUE(n == "sub" || fs::is_symlink(d.path() / n)) << n;
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  };

  // The order matters: "null" comes last and must leave the real file as "chain" wrote it, which
  // is what the comparison in the loop expects.
  for (const std::string link : {"rel", "chain", "null"}) {
    SCOPED_TRACE(link);
    const auto r = run_in({"-o", d / link}, utf32(link));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(real), link == "null" ? utf16("chain") : utf16(link));
    links_stay();
  }

  // A link to standard output that is a regular file.
  const std::string out = (sub / "out").string();
  run_options o;
  o.input = utf32("fd");
  // Becomes the child's descriptor 1, so the link "stdout" leads to this regular file. The test
  // closes its own copy once the run is over.
  o.stdout_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(o.stdout_fd, 0);
  auto r = run({"-o", d / "stdout"}, o);
  close(o.stdout_fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), utf16("fd"));
  links_stay();

  // A link to nothing is not written through.
  r = run_in({"-o", d / "dangling"}, utf32("A"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "icvconv: \"" + d / "dangling" +
                       "\": a symbolic link to a file that does not exist\n");
  links_stay();
  // No "none" has appeared, so the dangling link was not followed to create its target.
  EXPECT_EQ(TempDir::names(sub), (std::vector<std::string>{"out", "real"}));
}

TEST(Cli, ClosedStandardDescriptorsAreNeverTakenByFiles) {
  // A file icvconv opens must not take a closed descriptor 0, 1 or 2 and
  // then be read as standard input or written as standard error; reading
  // or writing a closed standard stream is an error.
  TempDir d;
  const auto good = d.file("good", utf32("Good"));
  const auto bad = d.file("bad", cat({utf32("x"), be_d800}));
  const auto target = d.file("target", utf32("precious"));
  // The text for EBADF, which reading a closed descriptor gives. Had an opened file taken number
  // 0, its contents would have been converted instead.
  const std::string closed_in = "icvconv: \"-\": Bad file descriptor\n";
  // The rows share one target and depend on their order: the fourth replaces it with "x", and so
  // the fifth, which does not name it, expects "x" there. In the second row "Good" converts first,
  // but the failure of "-" keeps it out of the target; in the third the same text goes straight to
  // standard output and stays written.
  const struct {
    std::vector<std::string> args;
    std::vector<int> closed;
    int status;
    bytes out, target;
    std::string err;
  } cases[] = {
      {{"-o", target}, {0}, 2, {}, utf32("precious"), closed_in},
      {{"-o", target, good, "-"}, {0}, 2, {}, utf32("precious"), closed_in},
      {{good, "-"}, {0}, 2, utf16("Good"), utf32("precious"), closed_in},
      {{"-c", "-o", target, bad}, {2}, 1, {}, utf16("x"), ""},
      {{good},
       {1},
       2,
       {},
       utf16("x"),
       "icvconv: write error: Bad file descriptor\n"},
  };
  for (const auto &c : cases) {
    // Each row closes exactly one descriptor, so the first element says it all.
    std::string trace = "closed " + std::to_string(c.closed[0]) + ":";
    for (const auto &a : c.args) {
      trace += " " + a;
    }
    SCOPED_TRACE(trace);
    run_options o;
    o.closed = c.closed;
    const auto r = run(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(to_hex(r.out), to_hex(c.out));
    // With descriptor 2 closed, a file opened under that number would receive the omission
    // message. The exact contents show that it did not.
    EXPECT_EQ(to_hex(read_file(target)), to_hex(c.target));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(d.entries(), (std::vector<std::string>{"bad", "good", "target"}));
  }
}

TEST(Cli, OutputIndependentOfReadSizes) {
  // Escapes, a marker prefix that is no escape, a supplementary character,
  // an illegal value and a cut-short end, in both byte orders.
  const std::string text = "Hi IL--D8 NI--4a IL--G8 NNI--7F INI--00 x";
  const bytes supp_be = hex("00 01 F6 00"), supp_le = hex("00 F6 01 00");
  // Ends in "IL--D", an escape lacking its last digit, and then two bytes of an unfinished
  // character, so both kinds of pending input are still open when the stream ends.
  const bytes be =
      cat({utf32(text), supp_be, be_d800, utf32("IL--D"), hex("00 00")});
  const bytes le = cat({le_bom, utf32(text, true), supp_le, le_d800,
                        utf32("NI--", true), hex("41 00")});
  // Combines restoring of one kind or both with stopping, omitting, replacing and escaping, since
  // each keeps a different state across reads.
  const std::vector<std::vector<std::string>> option_sets = {
      {"--restore-hex"},
      {"--restore-hex=NI", "--replace"},
      {"-c", "--restore-hex=IL"},
      {"--replace"},
      {},
      {"--hex-escape", "--replace", "--restore-hex"},
  };
  for (const auto &input : {be, le}) {
    for (const auto &opts : option_sets) {
      // One run with the input unsplit is the reference for each piece size below.
      const auto whole = run_in(opts, input);
      // Pieces of 1, 2, 3 and 5 bytes cut through characters. An escape is six characters, 24
      // bytes, but the first one starts at byte 12, so pieces of 24 cut through it. 4096 exceeds
      // the whole input.
      for (std::size_t piece : {1u, 2u, 3u, 5u, 24u, 4096u}) {
        run_options o;
        o.input = input;
        o.piece = piece;
        const auto r = run(opts, o);
        SCOPED_TRACE("piece " + std::to_string(piece) + " options " +
                     std::to_string(&opts - option_sets.data()));
        EXPECT_EQ(to_hex(r.out), to_hex(whole.out));
        EXPECT_EQ(r.status, whole.status);
        EXPECT_EQ(r.err, whole.err);
      }
    }
  }
  // A sample of what the whole-input runs give, so equality is not vacuous.
  const auto r = run_in({"--restore-hex"}, be);
  EXPECT_EQ(r.status, 1);
  // "IL--G8" stays as text because G is no hex digit. In "NNI--7F" and "INI--00" the first letter
  // stays and the escape after it is restored. Restored bytes go out singly, so the output need
  // not stay aligned to two bytes. The run stops at the illegal value after the supplementary
  // character.
  EXPECT_EQ(to_hex(r.out),
            to_hex(cat({utf16("Hi "), hex("D8"), utf16(" "), hex("4A"),
                        utf16(" IL--G8 N"), hex("7F"), utf16(" I"), hex("00"),
                        utf16(" x"), hex("D8 3D DE 00")})));
}

TEST(Cli, BoundedMemoryOnALargeStreamedInput) {
#ifdef ICV_TEST_SANITIZED
  GTEST_SKIP() << "the memory bound is for builds without sanitizers";
#else
  // 1 GiB of mixed text (ASCII, CJK, supplementary) through a pipe, fed by
  // a shell of its own so that the test process (perhaps under valgrind)
  // never touches the bytes.
  bytes block;
  // Adds four bytes at a time until the block holds exactly 1 MiB, with the character types taking
  // turns so that no single path through the converter dominates.
  for (std::uint32_t i = 0; block.size() < (1u << 20); ++i) {
    const std::uint32_t v = i % 3 == 0   ? 0x41u + i % 26
                            : i % 3 == 1 ? 0x4E00u + i % 512
                                         : 0x1F600u + i % 64;
    icv_test::put_utf32(block, v);
  }
  TempDir d;
  const std::string file = d.file("block", block);
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  const pid_t feeder = fork();
  if (feeder == 0) {
    // The pipe becomes the shell's standard output; both original descriptors are then closed so
    // that the shell holds no second copy of either end.
    dup2(feed[1], 1);
    close(feed[0]);
    close(feed[1]);
    // The 1 MiB block doubled to 8 MiB, then written 128 times.
    const char *script =
        "for k in 1 2 3; do cat \"$0\" \"$0\" >\"$0.2\"; "
        "mv \"$0.2\" \"$0\"; done; i=0; "
        "while [ $i -lt 128 ]; do cat \"$0\"; i=$((i+1)); done";
    // The argument after the script becomes $0 inside it, so the path is passed without being
    // pasted into shell text.
    execl("/bin/sh", "sh", "-c", script, file.c_str(),
          static_cast<char *>(nullptr));
    // Reached only when the exec failed. _exit leaves without running the exit handlers and buffer
    // flushes that the child copied from the test process.
    _exit(127);
  }
  // With a write end still open here, icvconv would never see the end of its input and the run
  // would hang.
  close(feed[1]);
  run_options o;
  o.stdin_fd = feed[0];
  o.discard_out = true;
  o.measure_memory = true;
  const auto r = run({}, o);
  // Closed before waiting: if icvconv ended early, the feeder is then stopped by a broken pipe
  // instead of blocking for ever on a full one.
  close(feed[0]);
  int st = 0;
  waitpid(feeder, &st, 0);
  // A clean exit of the feeder means that all 128 copies of 8 MiB, 1 GiB together, went through
  // the pipe.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(r.status, 0) << r.err;
  // A measurement that did not happen would pass the upper bound, so zero is ruled out first.
  EXPECT_GT(r.peak_rss_kib, 0);
  EXPECT_LT(r.peak_rss_kib, 16 * 1024) << "peak resident memory in KiB";
  RecordProperty("peak_rss_kib", static_cast<int>(r.peak_rss_kib));
#endif
}

// Gives path the file capabilities to read and write any file.
bool give_file_capabilities(const std::string &path) {
  vfs_cap_data caps{};
  // The attribute is stored little-endian whatever the host, hence htole32. The effective flag
  // makes the capabilities active at exec, without the program having to raise them.
  caps.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
  // The first word covers capabilities 0 to 31, which includes both of these.
  caps.data[0].permitted =
      htole32((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return setxattr(path.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2,
                  0) == 0;
}

TEST(Cli, RefusesToRunWithRightsItsUserLacks) {
#ifdef ICV_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer run-times do not work in set-user-ID processes";
#endif
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a set-user-ID copy of icvconv needs root";
  }
  TempDir d;
  struct statvfs vfs {};
  // A file system mounted nosuid ignores the mode bits and file capabilities, and the copies would
  // then run with ordinary rights and prove nothing.
  if (statvfs(d.path().c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << "the temporary directory does not honour set-user-ID";
  }
  // Files of root's that nobody may read or write, in a directory nobody
  // may enter; copies of icvconv that nobody runs with root's rights.
  ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
  const std::string secret = d.file("secret", utf32("secret"));
  const std::string target = d.file("target", hex("01 02 03"));
  // Readable by the group, as the target is writable by it, so the set-group-ID copy too would
  // gain something from its extra rights.
  ASSERT_EQ(chmod(secret.c_str(), 0640), 0);
  ASSERT_EQ(chmod(target.c_str(), 0664), 0);
  const std::string refusal =
      "icvconv: will not run set-user-ID, set-group-ID or with file "
      "capabilities: it would open files with rights its user lacks\n";
  // The plain copy is the control: it shows that a copy works as such, and that its user has no
  // access to the secret.
  const struct {
    const char *name;
    mode_t mode;
    bool capabilities;
  } cases[] = {
      {"plain", 0755, false},
      {"setuid", 04755, false},
      {"setgid", 02755, false},
      {"capabilities", 0755, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.exe = d / c.name;
    o.as_user = 65534;
    // The copy belongs to root because the test runs as root, and that is what makes its special
    // mode bits matter.
    fs::copy_file(ICVCONV_ABSOLUTE_PATH, o.exe);
    ASSERT_EQ(chmod(o.exe.c_str(), c.mode), 0);
    if (c.capabilities && !give_file_capabilities(o.exe)) {
      std::printf("file capabilities not supported here: case skipped\n");
      // The copy has been made by now, so the list of entries at the end holds in this case as
      // well.
      continue;
    }
    o.input = utf32("ok");
    const auto plain = run({}, o);
    if (c.mode == 0755 && !c.capabilities) {
      // The copy runs as nobody at all, and nobody cannot read the secret.
      EXPECT_EQ(plain.status, 0) << plain.err;
      EXPECT_EQ(plain.out, utf16("ok"));
      const auto denied = run({secret}, o);
      // Shows that the secret is really out of the user's reach; without this the refusals below
      // would not show that anything was protected.
      EXPECT_EQ(denied.status, 2);
      EXPECT_TRUE(denied.out.empty());
      continue;
    }
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, refusal);
    EXPECT_TRUE(plain.out.empty());
    const auto dumped = run({"--hex-escape", secret}, o);
    EXPECT_EQ(dumped.status, 2);
    EXPECT_EQ(dumped.err, refusal);
    EXPECT_TRUE(dumped.out.empty());
    // Restored, this would put a byte of the caller's choosing into the target, so the check that
    // follows covers writing as the one above covers reading.
    o.input = utf32("IL--41");
    const auto written = run({"--restore-hex", "-o", target}, o);
    EXPECT_EQ(written.status, 2);
    EXPECT_EQ(written.err, refusal);
    EXPECT_EQ(read_file(target), hex("01 02 03"));
  }
  // Neither a temporary file nor any other output appeared beside the target in the refused runs.
  EXPECT_EQ(d.entries(),
            (std::vector<std::string>{"capabilities", "plain", "secret",
                                      "setgid", "setuid", "target"}));
}

TEST(Cli, ProgressOnATerminalOnly) {
  run_options o;
  o.input = bytes(4096, 0);
  // Sets the last byte of each four, which makes the block 1024 big-endian letters 'a'.
  for (std::size_t i = 3; i < o.input.size(); i += 4) {
    o.input[i] = 'a';
  }
  // Four blocks of 1024 characters give 4096 characters and so the 8192 bytes of output expected
  // below. The 16 KiB read round to "0.0 MiB" in the meter.
  o.repeat = 4;
  o.piece = 4096;
  o.piece_delay_ms = 150; // long enough for the meter to show
  o.stderr_tty = true;
  const auto shown = run({"--progress"}, o);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out.size(), 8192u);
  EXPECT_NE(shown.err.find("\"-\": 0.0 MiB"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("MiB/s"), std::string::npos) << shown.err;
  // Return, escape, '[' and 'K' are the last four characters: the meter wipes itself so that later
  // text starts on an empty line.
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K"); // line cleared

  o.stderr_tty = false;
  const auto hidden = run({"--progress"}, o);
  EXPECT_EQ(hidden.status, 0);
  // The option is still given here; standard error not being a terminal is what keeps the meter
  // quiet.
  EXPECT_EQ(hidden.err, "");
}

TEST(Cli, BundledSampleAsTheDemoConvertsIt) {
  const bytes sample = read_file(ICV_SAMPLE);
  ASSERT_GT(sample.size(), 4u);
  ASSERT_EQ(bytes(sample.begin(), sample.begin() + 4), le_bom);
  // An encoder of its own: UTF-32LE values to UTF-16BE, U+FFFD for the
  // illegal one.
  bytes want, before_illegal;
  // Zero can stand for "none found yet" because the text starts at byte 4, after the mark.
  std::size_t illegal_at = 0;
  for (std::size_t i = 4; i + 4 <= sample.size(); i += 4) {
    std::uint32_t v = 0;
    // Runs from the fourth byte down to the first, so the last byte in the file ends up highest:
    // the little-endian reading.
    for (std::size_t k = 4; k-- > 0;) {
      v = (v << 8) | sample[i + k];
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      if (illegal_at == 0) {
        illegal_at = i;
        // Keeps the output up to the first illegal value, which is what a run without --replace
        // has to give.
        before_illegal = want;
      }
      v = 0xFFFD;
    }
    auto put = [&](std::uint32_t u) {
      want.push_back(static_cast<unsigned char>(u >> 8));
      want.push_back(static_cast<unsigned char>(u));
    };
    if (v > 0xFFFF) {
      // For example, 0x1F600 less 0x10000 is 0xF600; its upper ten bits are 0x3D and its lower ten
      // 0x200, which gives D83D DE00.
      put(0xD800 + ((v - 0x10000) >> 10));
      put(0xDC00 + ((v - 0x10000) & 0x3FF));
    } else {
      put(v);
    }
  }
  // The sample must hold an illegal value, or the second run below would have no failure to show.
  ASSERT_NE(illegal_at, 0u);

  auto r = run({"--replace", ICV_SAMPLE});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(to_hex(r.out), to_hex(want));
  r = run({ICV_SAMPLE});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(to_hex(r.out), to_hex(before_illegal));
  EXPECT_EQ(r.err, std::string("icvconv: \"") + ICV_SAMPLE +
                       "\": illegal input at byte " +
                       std::to_string(illegal_at) + " (value 0x0000D800)\n");
}

TEST(Cli, ModulesAreOpenedByAbsolutePathNeverByBareName) {
  TempDir d;
  const std::string mark = d / "planted-ran";
  run_options o;
  o.input = utf32("ok");
  // The dynamic linker searches LD_LIBRARY_PATH for a name without a slash but not for one that
  // holds a path. A module opened by its bare name would therefore come from the planted directory
  // and leave the mark.
  o.env = {"LD_LIBRARY_PATH=" ICV_PLANTED_DIR, "ICV_PLANTED_MARKER=" + mark};
  // Covers the default conversion, names that go through an alias and different case, and the
  // listing.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{},
        {"-f", "utf-32", "-t", "utf-16be"},
        {"-l"}}) {
    const auto r = run(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(mark)) << "the planted library was loaded";
  }
  // The planted library does leave its mark when it is loaded.
  setenv("ICV_PLANTED_MARKER", mark.c_str(), 1);
  void *h = dlopen(ICV_PLANTED_DIR "/UTF-32-BIG-ENDIAN+UTF-16BE.so", RTLD_NOW);
  unsetenv("ICV_PLANTED_MARKER");
  ASSERT_NE(h, nullptr);
  dlclose(h);
  EXPECT_TRUE(fs::exists(mark));
}

TEST(Cli, FaultyModulesEndTheRunWithStatusTwo) {
  // Only the end of the message is compared, because the NOMEM row does not fix what comes before
  // the system's text.
  const struct {
    const char *to, *says;
  } cases[] = {
      {"STALL", "icvconv: \"-\": the module made no progress at byte 0\n"},
      {"FAILS",
       "icvconv: \"-\": the module failed at byte 0: Bad file descriptor\n"},
      {"NOMEM", "Cannot allocate memory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.to);
    const auto r =
        run_in({"--module-dir", ICV_CLI_BAD_DIR, "-f", "bad", "-t", c.to},
               utf32("never converted"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.ends_with(c.says)) << r.err;
  }
}

namespace {

// The module reading little-endian without a mark, where it is built.
const fs::path le_module = fs::path(ICV_TEST_MODULE_FILE).parent_path() /
                           "UTF-32-LITTLE-ENDIAN+UTF-16BE.so";

// A module directory with the built module under the name of the
// little-endian one too: for finding names only, never for what it converts.
struct both_names : TempDir {
  both_names() {
    fs::copy_file(ICV_TEST_MODULE_FILE,
                  path() / "UTF-32-BIG-ENDIAN+UTF-16BE.so");
    fs::copy_file(ICV_TEST_MODULE_FILE,
                  path() / "UTF-32-LITTLE-ENDIAN+UTF-16BE.so");
  }
};

} // namespace

TEST(Cli, GlibcSpellings) {
  const bytes ab_bad = cat({utf32("A"), be_d800, utf32("B")});
  const std::string omitted =
      "icvconv: \"-\": omitted 1 character, the first at byte 4\n";
  const std::string illegal =
      "icvconv: \"-\": illegal input at byte 4 (value 0x0000D800)\n";
  const std::string try_help = "Try 'icvconv --help' for more information.\n";
  // All rows convert the same input, "A", an illegal value and "B". Silencing with -s removes the
  // message but leaves status 1. "--re" begins two long options and is refused, while "--rep"
  // begins --replace alone and is taken for it.
  struct Case {
    std::vector<std::string> args;
    bytes out;
    int status;
    std::string err; // the start of standard error
  } cases[] = {
      {{"-t", "UTF-16BE//IGNORE"}, utf16("AB"), 1, omitted},
      {{"-t", "utf-16be//ignore"}, utf16("AB"), 1, omitted},
      {{"-t", "UTF-16BE//"}, utf16("A"), 1, illegal},
      {{"-s", "-t", "UTF-16BE//IGNORE"}, utf16("AB"), 1, ""},
      {{"--silent", "-c"}, utf16("AB"), 1, ""},
      // Suffixes on the source are ignored, as glibc ignores them.
      {{"-f", "UTF-32//IGNORE"}, utf16("A"), 1, illegal},
      {{"-t", "UTF-16BE//TRANSLIT"}, {}, 2, "icvconv: transliteration"},
      {{"-t", "UTF-16BE//TRANSLIT//IGNORE"}, {}, 2, "icvconv: transliteration"},
      {{"-t", "UTF-16BE//FOO"},
       {},
       2,
       "icvconv: unknown suffix \"//FOO\" in \"UTF-16BE//FOO\""},
      {{"-?"}, utf16(""), 0, ""},
      {{"--usage"}, utf16(""), 0, ""},
      {{"--re"},
       {},
       2,
       "icvconv: option '--re' is ambiguous: it fits --replace and "
       "--restore-hex\n" +
           try_help},
      {{"--h"},
       {},
       2,
       "icvconv: option '--h' is ambiguous: it fits --hex-escape and --help\n"},
      {{"--rep"}, cat({utf16("A"), hex("FF FD"), utf16("B")}), 0, ""},
      {{"--bogus"}, {}, 2, "icvconv: unknown option '--bogus'\n"},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const auto r = run_in(c.args, ab_bad);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    // An empty expected prefix would match any text, so these rows need a check that nothing at
    // all was printed.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // These rows print the usage text, for which the table's empty output is no expectation; only
    // its beginning is checked.
    if (c.args[0] == "-?" || c.args[0] == "--usage") {
      EXPECT_EQ(
          std::string(r.out.begin(), r.out.end()).rfind("Usage: icvconv", 0),
          0u);
    } else {
      EXPECT_EQ(to_hex(r.out), to_hex(c.out));
    }
  }
  const auto v = run({"-V"});
  EXPECT_EQ(v.status, 0);
  // The short option must print exactly what the long one does, so the expected text comes from a
  // second run.
  EXPECT_EQ(std::string(v.out.begin(), v.out.end()), [] {
    const auto l = run({"--version"});
    return std::string(l.out.begin(), l.out.end());
  }());
}

TEST(Cli, ByteOrderHintOncePerFile) {
  TempDir d;
  const auto le = d.file("le.txt", utf32("Hello, world", true));
  const auto marked = d.file("marked", cat({le_bom, utf32("Hello", true)}));
  // One illegal value among six characters: damage, but not a wrong byte order, so no hint may
  // appear.
  const auto few = d.file("few", cat({utf32("Hello"), be_d800}));
  // Two characters in the default order and then ten in the other: ten of twelve get replaced,
  // which is enough for the hint although the text begins well.
  const auto mostly =
      d.file("mostly", cat({utf32("He"), utf32("llo, world", true)}));
  const std::string hint = "\": the text looks little-endian without a "
                           "byte-order mark; try -f UTF-32-LITTLE-ENDIAN\n";
  const std::string le_hint = "icvconv: \"" + le + hint;
  // Twelve replacement characters, one for each character of "Hello, world". The row for the mixed
  // file cuts this to 59 hex characters, which is ten of them: 20 bytes of three characters each,
  // less the last space.
  const std::string fffd = "FF FD FF FD FF FD FF FD FF FD FF FD FF FD FF FD "
                           "FF FD FF FD FF FD FF FD";
  // The hint raises the status to 1 even under --replace, which otherwise gives 0, as the row with
  // few errors shows. -s silences the count of omissions but not the hint, and naming a file twice
  // brings the hint twice.
  struct Case {
    std::vector<std::string> args;
    std::string out; // in hex
    int status;
    std::string err;
  } cases[] = {
      {{le},
       "",
       1,
       "icvconv: \"" + le + "\": illegal input at byte 0 (value 0x48000000)\n" +
           le_hint},
      {{"--replace", le}, fffd, 1, le_hint},
      {{"--check", le},
       "",
       1,
       "icvconv: \"" + le + "\": illegal input at byte 0 (value 0x48000000)\n" +
           le_hint},
      {{"-c", le},
       "",
       1,
       "icvconv: \"" + le + "\": omitted 12 characters, the first at byte 0\n" +
           le_hint},
      {{"-cs", le, le}, "", 1, le_hint + le_hint},
      {{"--replace", mostly},
       to_hex(utf16("He")) + " " + fffd.substr(0, 59),
       1,
       "icvconv: \"" + mostly + hint},
      {{marked}, to_hex(utf16("Hello")), 0, ""},
      {{"--replace", few}, to_hex(cat({utf16("Hello"), hex("FF FD")})), 0, ""},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const auto r = run(c.args);
    EXPECT_EQ(to_hex(r.out), c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // Where a module reads the other order, the hint names it.
  both_names m;
  // With --hex-escape the illegal values count towards the hint just as replaced ones do.
  const auto r = run({"--module-dir", m.path().string(), "--hex-escape", le});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "icvconv: \"" + le +
                       "\": the text looks little-endian without a byte-order "
                       "mark; try -f UTF-32-LITTLE-ENDIAN\n");
}

TEST(Cli, ByteOrderHintWhateverTheCutsAndTheFirstCharacter) {
  TempDir d;
  const std::string hint = "\": the text looks little-endian without a "
                           "byte-order mark; try -f UTF-32-LITTLE-ENDIAN\n";
  // Just over half replaced, and the first value illegal both ways: only
  // the count decides, and it must not depend on how the text is read.
  const std::string close =
      d.file("close", cat({hex("FFFFFFFF"), utf32(std::string(100000, 'a')),
                           utf32(std::string(100010, 'b'), true)}));
  // Each 'b' reads big-endian as 0x62000000, which is illegal. With the first value that makes
  // 100011 replacements among 200011 characters, a little over the half of 100005.5.
  const auto whole = run({"--replace", close});
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(whole.err, "icvconv: \"" + close + hint);
  // 1001 is no multiple of four and so cuts through characters; 4096 cuts between them. A count
  // kept for each read and not for the whole text could fall on the other side of half.
  for (const std::size_t piece : {std::size_t{1001}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    run_options o;
    o.input = read_file(close);
    o.piece = piece;
    const auto piped = run({"--replace"}, o);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "icvconv: \"-" + hint);
    EXPECT_EQ(piped.out, whole.out);
  }
  // U+1000 U+1019 (Burmese) little-endian: the first reads as U+100000 the
  // other way round, the second stops the conversion.
  const std::string burmese = d.file(
      "burmese", utf32(std::vector<std::uint32_t>{0x1000, 0x1019, 0xA}, true));
  // Stored as 00 10 00 00, the first character reads big-endian as 0x100000, a valid value. The
  // second, 19 10 00 00, reads as 0x19100000 and fails at byte 4. The hint must still come after
  // one character that converted.
  const auto r = run({burmese});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "icvconv: \"" + burmese +
                       "\": illegal input at byte 4 (value 0x19100000)\n"
                       "icvconv: \"" +
                       burmese + hint);
}

TEST(Cli, AnOverLongModulePathEntryIsSkippedWithANote) {
  // Longer than any directory that can hold a module: skipped, as a missing
  // one is, and the default directory still serves.
  const std::string too_long = "/" + std::string(4000, 'd');
  run_options o;
  // Four entries: an over-long one, an empty one, a missing directory and the over-long one again.
  // The note counts the two over-long ones; each is 4001 bytes against the 3962 it names.
  o.env = {"ICV_MODULE_PATH=" + too_long + "::/nonexistent:" + too_long};
  o.input = utf32("Hi");
  const auto r = run({}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, utf16("Hi"));
  const auto l = run({"-l"}, o);
  EXPECT_EQ(l.status, 0) << l.err;
  const std::string listed(l.out.begin(), l.out.end());
  EXPECT_NE(listed.find("/nonexistent (ICV_MODULE_PATH)"), std::string::npos)
      << listed;
  EXPECT_TRUE(listed.ends_with(
      "ICV_MODULE_PATH: 2 entries longer than 3962 bytes skipped\n"))
      << listed;
}

TEST(Cli, NamesAreShownByOneRule) {
  // File names in UTF-8 as they are under a UTF-8 locale, escaped under
  // another; directory names from every source escaped alike.
  TempDir d;
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows; unsplit, \x9F would swallow the letter.
  const std::string file = d.file("Gr\xC3\xBC\xC3\x9F"
                                  "e \xE4\xB8\x96.u32",
                                  cat({utf32("A"), be_d800}));
  const std::string tail = "\": illegal input at byte 4 (value 0x0000D800)\n";
  run_options o;
  // The same file is run under two locales, so that nothing but the locale can explain the
  // different messages.
  o.env = {"LC_ALL=C.UTF-8"};
  EXPECT_EQ(run({file}, o).err, "icvconv: \"" + file + tail);
  o.env = {"LC_ALL=C"};
  EXPECT_EQ(run({file}, o).err,
            "icvconv: \"" + d.path().string() +
                "/Gr\\xC3\\xBC\\xC3\\x9Fe \\xE4\\xB8\\x96.u32" + tail);

  // The name holds a terminal escape sequence. The runs below use a UTF-8 locale, in which control
  // characters must be escaped even though printable characters are not.
  const std::string raw = d / "mods\x1B[2J";
  const std::string shown = d.path().string() + "/mods\\x1B[2J";
  fs::create_directory(raw);
  fs::copy_file(ICV_TEST_MODULE_FILE, raw + "/UTF-32-BIG-ENDIAN+UTF-16BE.so");
  // "\a" is the byte 07, shown as \x07. That directory does not exist, so its name has to come
  // from the environment into the listing and into the list of searched directories.
  o.env = {"LC_ALL=C.UTF-8", "ICV_MODULE_PATH=" + raw + "/\abell"};
  const auto l = run({"-l", "--module-dir", raw}, o);
  const std::string listed(l.out.begin(), l.out.end());
  EXPECT_TRUE(listed.starts_with(
      shown + " (--module-dir)\n  UTF-32-BIG-ENDIAN -> UTF-16BE  " + shown +
      "/UTF-32-BIG-ENDIAN+UTF-16BE.so\n"))
      << listed;
  EXPECT_NE(
      listed.find(shown + "/\\x07bell (ICV_MODULE_PATH): cannot be read\n"),
      std::string::npos)
      << listed;
  const auto missing = run({"--module-dir", raw + "/\anone"}, o);
  EXPECT_EQ(missing.err, "icvconv: module directory " + shown +
                             "/\\x07none: No such file or directory\n");
  const auto none = run({"--module-dir", raw, "-f", "KOI8-R"}, o);
  EXPECT_NE(
      none.err.find("(searched: " + shown + ", " + shown + "/\\x07bell, "),
      std::string::npos)
      << none.err;
  // A raw escape byte anywhere in the message would reach the terminal, including in parts that
  // the search above does not cover.
  EXPECT_EQ(none.err.find('\x1B'), std::string::npos) << none.err;
}

TEST(Cli, NoModuleNamesTheModuleToUse) {
  both_names m;
  const std::string dir = m.path().string();
  // The suggestion explains what the module reads, because its name alone does not say how a
  // byte-order mark is treated.
  const std::string le_about =
      " (UTF-32, little-endian unless the text starts with the big-endian "
      "byte-order mark 00 00 FE FF; a mark of either order at the start is "
      "removed)";
  const std::string be_about =
      " (UTF-32, big-endian unless the text starts with the little-endian "
      "byte-order mark FF FE 00 00; a mark of either order at the start is "
      "removed)";
  // The rows with UTF-32 and UCS-4 spellings are not module names here but are close enough for a
  // suggestion, which is given and not acted on: the status stays 2. The target spelling with an
  // underscore gets "-t" instead of "-f". KOI8-R resembles nothing, so its row expects only the
  // searched directories.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-f", "UTF-32LE"}, "; try -f UTF-32-LITTLE-ENDIAN" + le_about + ";"},
      {{"-f", "UCS-4LE"}, "; try -f UTF-32-LITTLE-ENDIAN" + le_about + ";"},
      {{"-f", "utf_32_little_endian"},
       "; try -f UTF-32-LITTLE-ENDIAN" + le_about + ";"},
      {{"-f", "UTF-32BE"}, "; try -f UTF-32-BIG-ENDIAN" + be_about + ";"},
      {{"-f", "UCS-4"}, "; try -f UTF-32-BIG-ENDIAN" + be_about + ";"},
      {{"-t", "UTF_16BE"}, "; try -t UTF-16BE; available: "},
      {{"-f", "KOI8-R"}, "(searched: " + dir + ", "},
  };
  for (const auto &c : cases) {
    // --module-dir comes first, so each row adds only the names it is about.
    std::vector<std::string> args{"--module-dir", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    const auto r = run_in(args, utf32("A"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("available: UTF-32-BIG-ENDIAN -> UTF-16BE, "
                         "UTF-32-LITTLE-ENDIAN -> UTF-16BE\n"),
              std::string::npos)
        << r.err;
  }
  const auto koi = run_in({"--module-dir", dir, "-f", "KOI8-R"}, utf32("A"));
  // An encoding that resembles no module must not be answered with a guess.
  EXPECT_EQ(koi.err.find("; try"), std::string::npos) << koi.err;
  // -l shows both.
  const auto l = run({"-l", "--module-dir", dir});
  const std::string listed(l.out.begin(), l.out.end());
  EXPECT_NE(listed.find("  UTF-32-LITTLE-ENDIAN -> UTF-16BE  "),
            std::string::npos);
  EXPECT_NE(listed.find("  UTF-32-BIG-ENDIAN -> UTF-16BE  "),
            std::string::npos);
}

TEST(Cli, TheLittleEndianModuleOfTheBuild) {
  if (!fs::exists(le_module)) {
    GTEST_SKIP() << le_module.filename().string() << " is not in this build";
  }
  const auto l = run({"-l"});
  const std::string listed(l.out.begin(), l.out.end());
  EXPECT_NE(listed.find("  UTF-32-LITTLE-ENDIAN -> UTF-16BE  "),
            std::string::npos)
      << listed;
  // A little-endian text without a mark, a big-endian one through it.
  auto r = run_in({"-f", "UTF-32-LITTLE-ENDIAN"}, utf32("Hi", true));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, utf16("Hi"));
  // The reverse of the usual mistake: big-endian "Hello" through the little-endian module, where
  // 'H' reads as 0x48000000. All five characters are replaced, and the hint names the other order.
  r = run_in({"--replace", "-f", "utf-32-little-endian"}, utf32("Hello"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "icvconv: \"-\": the text looks big-endian without a "
                   "byte-order mark; try -f UTF-32-BIG-ENDIAN\n");
  // UTF-32LE is no name of this module, so even with the module present the run ends with a
  // suggestion instead of a conversion.
  r = run_in({"-f", "UTF-32LE"}, utf32("Hi", true));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("; try -f UTF-32-LITTLE-ENDIAN ("), std::string::npos)
      << r.err;
}
