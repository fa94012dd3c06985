// Module lookup rules: name checks, search path, aliases, file matching.
#include "icv_lookup.h"
#include "icv_subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A temporary directory with a way to put small text files in it.
class TempDir : public icv_test::temp_dir {
public:
  TempDir() : temp_dir("icv-lookup") {}
  // An existing file is truncated, so a second call with the same name replaces its content. The
  // stream is a temporary and closes at the end of its statement, so the text is on disk before
  // the path is returned.
  fs::path touch(const std::string &name, const std::string &text = "") const {
    fs::path p = path() / name;
    std::ofstream(p) << text;
    return p;
  }
};

// Sets or clears an environment variable for one scope.
class EnvVar {
public:
  // Only the pointer to the name is kept, so the name must outlive the object. A null value clears
  // the variable instead of setting it.
  EnvVar(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      // The old value is copied because the setenv or unsetenv that follows may invalidate the
      // pointer from getenv.
      old_ = old;
      had_ = true;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

private:
  const char *name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string, since old_ is empty
  // in both cases.
  bool had_ = false;
};

// Copies the entries into strings, so the result stays valid after icv_search_path_free.
std::vector<std::string> dirs_of(const icv_search_path &sp) {
  return {sp.dirs, sp.dirs + sp.count};
}

icv_lookup_rc check(const std::string &name) {
  return icv_name_check(name.data(), name.size(), nullptr);
}

} // namespace

TEST(LookupNameCheck, RefusesEveryFormThatCouldChangeTheFileOpened) {
  struct Case {
    std::string name;
    icv_lookup_rc rc;
    // Offset of the byte that causes the refusal. For a name that is too long it is the first
    // index past the limit: 65 bytes give 64.
    size_t at;
  };
  // The first offence decides the code: "../../etc/x" is refused for its leading dot at 0, not for
  // the slash at 2. The explicit length 5 keeps the NUL inside the string, so the check has to see
  // past it instead of accepting "UTF".
  const Case cases[] = {
      {"", ICV_LOOKUP_NAME_EMPTY, 0},
      {std::string(65, 'A'), ICV_LOOKUP_NAME_TOO_LONG, 64},
      {".hidden", ICV_LOOKUP_NAME_DOT, 0},
      {"..", ICV_LOOKUP_NAME_DOT, 0},
      {"../../etc/x", ICV_LOOKUP_NAME_DOT, 0},
      {"UTF/8", ICV_LOOKUP_NAME_BAD_BYTE, 3},
      {"A+B", ICV_LOOKUP_NAME_BAD_BYTE, 1},
      {"UTF 8", ICV_LOOKUP_NAME_BAD_BYTE, 3},
      {std::string("UTF\0"
                   "8",
                   5),
       ICV_LOOKUP_NAME_BAD_BYTE, 3},
      {"caf\xc3\xa9", ICV_LOOKUP_NAME_BAD_BYTE, 3},
      {"x*", ICV_LOOKUP_NAME_BAD_BYTE, 1},
  };
  for (const Case &c : cases) {
    // No case expects 999, so a check that returns without storing a position fails the
    // comparison.
    size_t at = 999;
    EXPECT_EQ(icv_name_check(c.name.data(), c.name.size(), &at), c.rc)
        << "name '" << c.name << "'";
    EXPECT_EQ(at, c.at) << "name '" << c.name << "'";
  }
  for (const char *good :
       {"UTF-32-BIG-ENDIAN", "utf-16be", "ISO_8859-1:1987", "a.b", "A"}) {
    EXPECT_EQ(check(good), ICV_LOOKUP_OK) << good;
  }
  // The longest accepted length, one byte below the 65 refused above.
  EXPECT_EQ(check(std::string(64, 'z')), ICV_LOOKUP_OK);
}

TEST(LookupSearchPath, CallerDirThenAbsoluteEnvEntriesThenDefault) {
  TempDir a, b, c;
  // With the directories written as A, B and C this is ":relative/dir:B/::C:A". The two empty
  // entries and the relative one are dropped, B loses its slash, and A is already present as the
  // caller's directory.
  const std::string env = ":relative/dir:" + b.path().string() +
                          "/::" + c.path().string() + ":" + a.path().string();
  EnvVar var(ICV_MODULE_PATH_ENV, env.c_str());
  icv_search_path sp;
  ASSERT_EQ(icv_search_path_init(&sp, a.path().c_str(), "/opt/icv/lib/", 0),
            ICV_LOOKUP_OK);
  // a appears once (first, as the caller's dir), slashes are trimmed.
  EXPECT_EQ(dirs_of(sp), (std::vector<std::string>{a.path(), b.path(), c.path(),
                                                   "/opt/icv/lib"}));
  icv_search_path_free(&sp);

  // The variable is still set here, so only the flag keeps its entries out of the path.
  ASSERT_EQ(icv_search_path_init(&sp, nullptr, "relative", ICV_PATH_NO_ENV),
            ICV_LOOKUP_OK);
  EXPECT_EQ(sp.count, 0u); // no env, relative default left out
  icv_search_path_free(&sp);
  icv_search_path_free(&sp); // twice is harmless
}

TEST(LookupSearchPath, EnvEntriesTooLongToHoldAModuleAreCounted) {
  // Exactly ICV_LOOKUP_DIR_MAX characters including the leading slash. The directory does not
  // exist: environment entries are kept without a check for that.
  const std::string longest = "/" + std::string(ICV_LOOKUP_DIR_MAX - 1, 'd');
  // The first entry is one character over the limit and is dropped. The second is over it only
  // through its two trailing slashes and is kept, because the length is judged after trimming.
  // That leaves one entry for too_long to count.
  const std::string env = longest + "x:" + longest + "//:/ok";
  EnvVar var(ICV_MODULE_PATH_ENV, env.c_str());
  icv_search_path sp;
  ASSERT_EQ(icv_search_path_init(&sp, nullptr, "/default", 0), ICV_LOOKUP_OK);
  EXPECT_EQ(dirs_of(sp),
            (std::vector<std::string>{longest, "/ok", "/default"}));
  EXPECT_EQ(sp.too_long, 1u);
  icv_search_path_free(&sp);
}

TEST(LookupSearchPath, CallerDirIsMadeAbsoluteAndMustExist) {
  TempDir a;
  fs::path cwd = fs::current_path();
  // The relative name "sub" is resolved against the working directory, so the test has to move
  // there first.
  fs::current_path(a.path());
  fs::create_directory("sub");
  icv_search_path sp;
  EXPECT_EQ(icv_search_path_init(&sp, "sub", nullptr, ICV_PATH_NO_ENV),
            ICV_LOOKUP_OK);
  ASSERT_EQ(sp.count, 1u);
  EXPECT_EQ(std::string(sp.dirs[0]), fs::canonical(a.path() / "sub").string());
  icv_search_path_free(&sp);
  EXPECT_EQ(icv_search_path_init(&sp, "missing", nullptr, ICV_PATH_NO_ENV),
            ICV_LOOKUP_BAD_DIR);
  a.touch("plain");
  EXPECT_EQ(icv_search_path_init(&sp, "plain", nullptr, ICV_PATH_NO_ENV),
            ICV_LOOKUP_BAD_DIR);
  // Read directly after the failing call, before another library call can change errno. It tells a
  // plain file from a missing directory, as both return the same code.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(sp.count, 0u);
  // The working directory belongs to the whole process, so it is put back for tests that run later
  // in it.
  fs::current_path(cwd);
}

TEST(LookupFindInDir, CaseInsensitiveExactWinsAmbiguityRefused) {
  TempDir d;
  char file[256];
  d.touch("UTF-32-BIG-ENDIAN+UTF-16BE.so");
  EXPECT_EQ(icv_find_in_dir(d.path().c_str(), "utf-32-big-endian", "utf-16be",
                            file, sizeof file),
            ICV_LOOKUP_OK);
  // The result is the spelling on disk, not the one asked for, so it can be used to open the file
  // on a case-sensitive file system.
  EXPECT_STREQ(file, "UTF-32-BIG-ENDIAN+UTF-16BE.so");

  d.touch("utf-32-big-endian+utf-16be.so");
  // Two case variants: only an exact match can choose between them.
  EXPECT_EQ(icv_find_in_dir(d.path().c_str(), "Utf-32-Big-Endian", "UTF-16BE",
                            file, sizeof file),
            ICV_LOOKUP_AMBIGUOUS);
  EXPECT_EQ(icv_find_in_dir(d.path().c_str(), "utf-32-big-endian", "utf-16be",
                            file, sizeof file),
            ICV_LOOKUP_OK);
  EXPECT_STREQ(file, "utf-32-big-endian+utf-16be.so");

  // Directories, other suffixes and missing dirs are not modules.
  fs::create_directory(d.path() / "A+B.so");
  // The names match the query below exactly, so only the upper-case suffix rules this file out:
  // case is ignored for names but not for ".so".
  d.touch("C+D.SO");
  EXPECT_EQ(icv_find_in_dir(d.path().c_str(), "A", "B", file, sizeof file),
            ICV_LOOKUP_NOT_FOUND);
  EXPECT_EQ(icv_find_in_dir(d.path().c_str(), "C", "D", file, sizeof file),
            ICV_LOOKUP_NOT_FOUND);
  EXPECT_EQ(icv_find_in_dir("/nonexistent/icv", "A", "B", file, sizeof file),
            ICV_LOOKUP_NOT_FOUND);
}

TEST(LookupAliases, LinesCommentsCaseAndBadTargets) {
  TempDir d;
  d.touch("aliases", "# names people type\n"
                     "\n"
                     "UTF-32   UTF-32-BIG-ENDIAN  # same byte-order rules\n"
                     "ucs-4\tUTF-32-BIG-ENDIAN\n"
                     "three fields here\n"
                     "lonely\n"
                     "EVIL ../../tmp/x\n"
                     "Dup first\n"
                     "dup second\n");
  char target[ICV_NAME_MAX + 1];
  unsigned line = 0;
  auto lookup = [&](const std::string &n) {
    return icv_alias_lookup(d.path().c_str(), n.data(), n.size(), target,
                            sizeof target, &line);
  };
  EXPECT_EQ(lookup("utf-32"), ICV_LOOKUP_OK);
  EXPECT_STREQ(target, "UTF-32-BIG-ENDIAN");
  EXPECT_EQ(lookup("UCS-4"), ICV_LOOKUP_OK);
  EXPECT_STREQ(target, "UTF-32-BIG-ENDIAN");
  EXPECT_EQ(lookup("three"), ICV_LOOKUP_NOT_FOUND);
  EXPECT_EQ(lookup("lonely"), ICV_LOOKUP_NOT_FOUND);
  // A bad target is an error only for the name that asks for it; lookups of aliases before and
  // after that line still succeed.
  EXPECT_EQ(lookup("evil"), ICV_LOOKUP_BAD_ALIAS);
  EXPECT_EQ(line, 7u);
  EXPECT_EQ(lookup("dup"), ICV_LOOKUP_OK); // exact beats the earlier variant
  EXPECT_STREQ(target, "second");
  EXPECT_EQ(lookup("DUP"), ICV_LOOKUP_OK); // else the first variant
  EXPECT_STREQ(target, "first");

  TempDir empty;
  EXPECT_EQ(icv_alias_lookup(empty.path().c_str(), "x", 1, target,
                             sizeof target, nullptr),
            ICV_LOOKUP_NOT_FOUND);
}

// Lines are read through a small buffer: a line across its edge, the longest
// line kept and the shortest skipped, and a last line without a newline.
TEST(LookupAliases, LongLinesAndBufferEdges) {
  std::string text;
  // Each filler line is 9 bytes, so the loop stops after 455 lines at 4095 bytes. The next line
  // then has its "A" at offset 4095 and the rest from 4096 on.
  while (text.size() < 4090) {
    text += "# filler\n";
  }
  text += "ACROSS EDGE\n";
  const std::string longest = "KEPT" + std::string(511 - 8, ' ') + "LONG";
  text += longest + "\n" + longest + " \n"; // 511 bytes, then 512
  text += "AFTER SKIP\nLAST LINE";
  TempDir d;
  d.touch("aliases", text);
  std::vector<std::string> seen;
  // The lambda captures nothing so that it converts to a plain function pointer; the vector
  // travels through ctx. Returning 0 lets the listing go on.
  auto fn = [](void *ctx, const char *a, const char *t, unsigned line) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(
        std::string(a) + " " + t + " " + std::to_string(line));
    return 0;
  };
  ASSERT_EQ(icv_alias_list(d.path().c_str(), fn, &seen), 0);
  // One more than the newlines before the line, here 456. The skipped 512-byte line still takes a
  // number, which is why the expected list jumps from first + 1 to first + 3.
  const unsigned first = static_cast<unsigned>(
      std::count(text.begin(),
                 text.begin() + static_cast<long>(text.find("ACROSS")), '\n') +
      1);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ACROSS EDGE " + std::to_string(first),
                      "KEPT LONG " + std::to_string(first + 1),
                      "AFTER SKIP " + std::to_string(first + 3),
                      "LAST LINE " + std::to_string(first + 4)}));
}

TEST(LookupResolve, NamesCheckedAliasesFirstDirWinsModulesInOrder) {
  TempDir a, b;
  a.touch("aliases", "UTF-32 FIRST\n");
  // Both directories define UTF-32 with different targets, and modules for both targets exist
  // here, so the module found shows which alias was used. UTF16 is defined only here, so each name
  // is looked up through the directories separately.
  b.touch("aliases", "UTF-32 UTF-32-BIG-ENDIAN\nUTF16 UTF-16BE\n");
  b.touch("UTF-32-BIG-ENDIAN+UTF-16BE.so");
  b.touch("FIRST+UTF-16BE.so");
  a.touch("X+Y.so");
  b.touch("X+Y.so");
  EnvVar var(ICV_MODULE_PATH_ENV, b.path().c_str());
  icv_search_path sp;
  ASSERT_EQ(icv_search_path_init(&sp, a.path().c_str(), nullptr, 0),
            ICV_LOOKUP_OK);
  icv_resolved r;
  // Index of the name at fault: 0 for the source, 1 for the target.
  int which = -1;
  unsigned line = 0;
  auto resolve = [&](const std::string &f, const std::string &t) {
    return icv_resolve(&sp, f.data(), f.size(), t.data(), t.size(), &r, &which,
                       &line);
  };

  // The alias of the first directory wins, the module comes from the second.
  ASSERT_EQ(resolve("utf-32", "utf16"), ICV_LOOKUP_OK);
  EXPECT_STREQ(r.from, "FIRST");
  EXPECT_STREQ(r.to, "UTF-16BE");
  EXPECT_EQ(r.path, (b.path() / "FIRST+UTF-16BE.so").string());
  EXPECT_EQ(r.dir_index, 1u);

  ASSERT_EQ(resolve("x", "y"), ICV_LOOKUP_OK);
  EXPECT_EQ(r.path, (a.path() / "X+Y.so").string());
  EXPECT_EQ(r.dir_index, 0u);

  EXPECT_EQ(resolve("UTF-32", "../x"), ICV_LOOKUP_NAME_DOT);
  EXPECT_EQ(which, 1);
  EXPECT_EQ(resolve("a/b", "x"), ICV_LOOKUP_NAME_BAD_BYTE);
  EXPECT_EQ(which, 0);
  EXPECT_EQ(resolve("NOPE", "UTF-16BE"), ICV_LOOKUP_NOT_FOUND);

  // Replaces the file after the search path was built. The next call sees the new content, so
  // aliases are read at resolve time and not kept in sp.
  b.touch("aliases", "UTF16 ../evil\n");
  EXPECT_EQ(resolve("X", "utf16"), ICV_LOOKUP_BAD_ALIAS);
  EXPECT_EQ(which, 1);
  EXPECT_EQ(line, 1u);
  icv_search_path_free(&sp);
}

TEST(LookupModuleFiles, ParseAndList) {
  char from[ICV_NAME_MAX + 1], to[ICV_NAME_MAX + 1];
  EXPECT_EQ(icv_parse_module_file("UTF-32-BIG-ENDIAN+UTF-16BE.so", from, to),
            1);
  EXPECT_STREQ(from, "UTF-32-BIG-ENDIAN");
  EXPECT_STREQ(to, "UTF-16BE");
  // A "+" is not allowed inside a name, so a file name with two of them is refused rather than
  // split at a guess.
  for (const char *no : {"icv-gconv.so", "aliases", "A+B+C.so", "+B.so",
                         "A+.so", "A+B.so.1", ".A+B.so", "A+B"}) {
    EXPECT_EQ(icv_parse_module_file(no, from, to), 0) << no;
  }

  TempDir d;
  d.touch("A+B.so");
  d.touch("icv-gconv.so");
  d.touch("gconv-modules");
  fs::create_directory(d.path() / "C+D.so");
  std::vector<std::string> seen;
  auto fn = [](void *ctx, const char *f, const char *t, const char *file) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(
        std::string(f) + "|" + t + "|" + file);
    return 0;
  };
  EXPECT_EQ(icv_list_dir(d.path().c_str(), fn, &seen), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"A|B|A+B.so"});
  // Listing reports a missing directory as an error, while icv_find_in_dir above treats it as not
  // found.
  EXPECT_EQ(icv_list_dir("/nonexistent/icv", fn, &seen), -1);
}

TEST(LookupDirOfObject, RelativeToTheExecutable) {
  char out[ICV_LOOKUP_PATH_MAX];
  // The address of check lies in the test program, so the containing object is the executable
  // itself. For /x/bin/t the relative part leads from /x/bin to /x/lib/icv, with the "." and the
  // last slash removed.
  ASSERT_EQ(icv_dir_of_object(reinterpret_cast<const void *>(&check),
                              "../lib/./icv/", out, sizeof out),
            ICV_LOOKUP_OK);
  fs::path exe = fs::canonical("/proc/self/exe");
  EXPECT_EQ(out, (exe.parent_path().parent_path() / "lib" / "icv").string());
  ASSERT_EQ(icv_dir_of_object(reinterpret_cast<const void *>(&check), nullptr,
                              out, sizeof out),
            ICV_LOOKUP_OK);
  EXPECT_EQ(out, exe.parent_path().string());
  EXPECT_EQ(icv_untrusted_process(), 0);
}
