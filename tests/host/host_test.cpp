// The host library: finding and loading modules, refusing bad ones, sharing
// and unloading, and converting through the C++ API.
#include <icv/feeder.hpp>
#include <icv/host.hpp>

#include "icv_subprocess.h"
#include "icv_test_util.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace host = icv::host;
using icv_test::bytes;
using icv_test::hex;

namespace {

// A view that owns nothing. Passing `as_span(hex(...))` straight to a call is fine, because the
// temporary lives until the full expression ends; keeping the span in a variable would leave it
// dangling.
std::span<const std::byte> as_span(const bytes &b) {
  return std::as_bytes(std::span<const unsigned char>(b));
}

bytes to_bytes(std::span<const std::byte> s) {
  bytes b(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    b[i] = static_cast<unsigned char>(s[i]);
  }
  return b;
}

class TempDir : public icv_test::temp_dir {
public:
  TempDir() : temp_dir("icv-host") {}
};

// The environment is ignored unless asked for, so a module path set in the shell that starts the
// tests can't change which module they load. With an empty `dir` the loader is left with the
// default directory.
host::loader make_loader(const std::string &dir = "", bool env = false) {
  host::search_options o;
  o.module_dir = dir;
  o.use_environment = env;
  auto l = host::loader::create(o);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
  // returning void.
  EXPECT_TRUE(l.ok()) << (l ? "" : l.error().message);
  return std::move(l).value();
}

// The loader is destroyed when this returns, while the tests go on using the converter; the
// converter therefore has to keep its module loaded without the loader.
host::converter open_default(std::uint32_t flags = 0) {
  auto ld = make_loader();
  auto c = ld.open("UTF-32-BIG-ENDIAN", "UTF-16BE", flags);
  EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message);
  return std::move(c).value();
}

} // namespace

TEST(HostLoader, DefaultDirIsBesideTheLibraryAndAliasesApply) {
  const std::string def = host::default_module_dir();
  // Compared with the canonical path, since the build may reach the module file through a symbolic
  // link.
  EXPECT_EQ(fs::path(def),
            fs::canonical(fs::path(ICV_TEST_MODULE_FILE).parent_path()));
  auto ld = make_loader();
  ASSERT_FALSE(ld.search_path().empty());
  EXPECT_EQ(ld.search_path().back(), def);

  auto r = ld.resolve("utf-32", "utf-16be");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The alias replaces `from` by its full name, whereas `to` keeps the caller's spelling. The path
  // below has the spelling of the file on disk.
  EXPECT_EQ(r->from, "UTF-32-BIG-ENDIAN");
  EXPECT_EQ(r->to, "utf-16be"); // no alias: matched case-insensitively
  EXPECT_EQ(r->path, def + "/UTF-32-BIG-ENDIAN+UTF-16BE.so");
}

TEST(HostLoader, NamesAreCheckedBeforeAnyFileIsRead) {
  TempDir d;
  // An alias list that would itself be refused if it were read.
  std::ofstream(d.path() / "aliases") << "X ../bad\n";
  auto ld = make_loader(d.path());
  // Two valid names, so the lookup gets as far as the alias list and refuses it. This shows the
  // list is broken, which gives the rows below their meaning: they use the same loader and get
  // bad_name, so the names were judged first.
  auto bad_alias = ld.resolve("X", "UTF-16BE");
  ASSERT_FALSE(bad_alias.ok());
  EXPECT_EQ(bad_alias.error().code, host::errc::bad_alias);

  // Each row breaks one rule, and the message has to say which. Byte positions count from 0, so
  // the slash in `UTF/32` is byte 3. The last name needs its length of 9 spelled out, or the
  // string would end at the NUL, and the message has to show that byte as an escape.
  const struct {
    std::string from, to, says;
  } cases[] = {
      {"X", "", "empty"},
      {"X", "../UTF-16BE", "starts with '.'"},
      {"UTF/32", "UTF-16BE", "byte 3"},
      {std::string(65, 'U'), "UTF-16BE", "longer than 64"},
      {"UTF-32", std::string("UTF\0-16BE", 9), "\"UTF\\x00-16BE\""},
  };
  for (const auto &c : cases) {
    auto r = ld.resolve(c.from, c.to);
    ASSERT_FALSE(r.ok()) << c.says;
    EXPECT_EQ(r.error().code, host::errc::bad_name) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos)
        << r.error().message;
  }
}

TEST(HostLoader, SearchOrderCallerDirThenEnvironmentThenDefault) {
  TempDir mine, env;
  // One real module under several names: links are enough to tell the directories apart, because
  // only the resolved path and index are compared.
  const fs::path real = ICV_TEST_MODULE_FILE;
  fs::create_symlink(real, mine.path() / "SHARED+UTF-16BE.so");
  fs::create_symlink(real, env.path() / "SHARED+UTF-16BE.so");
  fs::create_symlink(real, env.path() / "ENVONLY+UTF-16BE.so");
  // The first entry is relative and has to be dropped without an error.
  setenv("ICV_MODULE_PATH", ("relative:" + env.path().string()).c_str(), 1);

  auto both = make_loader(mine.path(), true);
  // The caller's directory, the one absolute entry of the variable, and the default. A kept
  // relative entry would make it four.
  ASSERT_EQ(both.search_path().size(), 3u);
  // Both directories have this name, so the result shows which is searched first.
  EXPECT_EQ(both.resolve("SHARED", "UTF-16BE")->path,
            (mine.path() / "SHARED+UTF-16BE.so").string());
  // Index 1 is the environment's directory, right after the caller's.
  EXPECT_EQ(both.resolve("ENVONLY", "UTF-16BE")->dir_index, 1u);

  // The variable is still set here, so the failed lookup shows that the option decides and not the
  // variable's absence.
  auto no_env = make_loader(mine.path(), false);
  auto r = no_env.resolve("ENVONLY", "UTF-16BE");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, host::errc::not_found);
  EXPECT_NE(r.error().message.find(mine.path().string()), std::string::npos);
  // The variable belongs to the whole process and would otherwise reach tests that run later.
  unsetenv("ICV_MODULE_PATH");

  // A directory the caller names explicitly is an error when it doesn't exist, unlike an unusable
  // entry of the environment variable, which is skipped.
  auto missing = host::loader::create({"/nonexistent/icv", false, ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, host::errc::bad_dir);
  EXPECT_TRUE(host::trusted_process());
}

TEST(HostLoader, RefusesModulesLackingASymbolOrWithAnotherVersion) {
  auto ld = make_loader(ICV_BAD_MODULE_DIR);
  // Asked for in lower case although the other test module is named in capitals, so the refusal is
  // shown to come from the file's contents and not from a name that wasn't found.
  auto missing = ld.load("bad", "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, host::errc::missing_symbol);
  EXPECT_NE(missing.error().message.find("_icv_iconvctl"), std::string::npos)
      << missing.error().message;

  // This module loads and has to be let go again once its version is read. The dlopen call below
  // uses RTLD_NOLOAD, which gives a handle only for an object already in the process, so a null
  // result proves it is gone.
  auto version = ld.load("BAD", "VERSION");
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().code, host::errc::wrong_version);
  EXPECT_NE(version.error().message.find("version 2, expected 1"),
            std::string::npos)
      << version.error().message;

  // Neither stays loaded.
  EXPECT_EQ(
      dlopen(ICV_BAD_MODULE_DIR "/BAD+VERSION.so", RTLD_NOW | RTLD_NOLOAD),
      nullptr);

  TempDir d;
  std::ofstream(d.path() / "JUNK+UTF-16BE.so") << "not a shared object\n";
  auto junk = make_loader(d.path()).load("JUNK", "UTF-16BE");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().code, host::errc::load_failed);

  // Refused for being relative, with bad_dir and not load_failed: what such a path means would
  // depend on the current directory.
  auto relative = host::module::load("lib/icv/UTF-32-BIG-ENDIAN+UTF-16BE.so");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().code, host::errc::bad_dir);
}

TEST(HostLoader, ModuleSharedByConvertersAndUnloadedWithTheLast) {
  // A copy of its own, so that nothing else in the process holds it.
  TempDir d;
  const fs::path copy = d.path() / "COPY+UTF-16BE.so";
  fs::copy_file(ICV_TEST_MODULE_FILE, copy);
  auto ld = make_loader(d.path());
  // Asks whether the copy is in the process without loading it. A successful probe adds a
  // reference of its own, so it has to be closed again, or the probe would keep the module loaded
  // and the later check for unloading would fail.
  auto loaded = [&] {
    void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
      dlclose(h);
    }
    return h != nullptr;
  };
  {
    // Two spellings and two sets of flags still give one module: flags belong to the converter,
    // and the owner pointers below have to be equal.
    auto a = ld.open("COPY", "UTF-16BE");
    auto b = ld.open("copy", "utf-16be", ICV_FLAG_REPLACE_INVALID);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->owner().get(), b->owner().get());
    EXPECT_TRUE(loaded());
    auto moved = std::move(*a);
    *b = std::move(moved); // b's old handle closed, module still shared
    EXPECT_TRUE(loaded());
  }
  // The loader is still alive here but all converters are gone. It may remember the module, but
  // must not hold it, or this check would fail.
  EXPECT_FALSE(loaded());
  auto again = ld.open("COPY", "UTF-16BE"); // loads anew
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(loaded());
}

TEST(HostLoader, ThreadsShareOneLoadedModuleWithConvertersOfTheirOwn) {
  // Eight threads on one loader, or on copies of it (which share its
  // modules): each opens converters, the first of them loading the module
  // and the last unloading it while others may be loading it again, and
  // feeds a text of its own through them in pieces, with a policy.
  TempDir d;
  fs::copy_file(ICV_TEST_MODULE_FILE, d.path() / "COPY+UTF-16BE.so");
  auto ld = make_loader(d.path());
  // Takes everything it is given, so any outcome other than `done` comes from the conversion and
  // not from the sink.
  struct vector_sink : host::sink {
    bytes got;
    bool write(std::span<const std::byte> b) override {
      got.insert(got.end(), reinterpret_cast<const unsigned char *>(b.data()),
                 reinterpret_cast<const unsigned char *>(b.data()) + b.size());
      return true;
    }
  };
  constexpr int threads = 8;
  // One counter per thread, each written by its own thread and read only after the joins, so no
  // lock is needed.
  int bad[threads] = {};
  std::vector<std::thread> running;
  for (int n = 0; n < threads; ++n) {
    // `n` is captured by value because the loop goes on changing it while the threads start; the
    // rest is shared by reference and outlives them, as they are joined below.
    running.emplace_back([&, n] {
      host::loader mine = ld;
      // Even threads work on their own copy of the loader, odd ones all on the same object, so
      // both ways of sharing run at once.
      host::loader &use = n % 2 == 0 ? mine : ld;
      // Letter and length differ by thread, so output that ended up in another thread's converter
      // or sink would not match.
      const std::string text(std::size_t{500} + static_cast<std::size_t>(n),
                             static_cast<char>('a' + n));
      const bytes in = icv_test::cat(
          {icv_test::utf32(text), hex("0000D800"), icv_test::utf32("z")});
      const bytes want = icv_test::cat(
          {icv_test::utf16(text), hex("FFFD"), icv_test::utf16("z")});
      for (int round = 0; round < 50; ++round) {
        // Opened anew in each round and closed at its end. That is what makes the module come and
        // go while other threads are opening it.
        auto c = use.open("COPY", "UTF-16BE", ICV_FLAG_REPLACE_INVALID);
        if (!c) {
          ++bad[n];
          continue;
        }
        host::feeder f(*c, {}, 64);
        vector_sink out;
        const auto s = as_span(in);
        // Between 1 and 13 bytes, changing with each round. Sizes that aren't a multiple of 4 cut
        // characters: pieces of 5 end inside the second character.
        const std::size_t piece = 1 + static_cast<std::size_t>(n + round) % 13;
        for (std::size_t at = 0; at < s.size(); at += piece) {
          // The return value isn't needed: had the text stopped, finish() would report it and the
          // output would be too short.
          f.feed(s.subspan(at, std::min(piece, s.size() - at)), out);
        }
        // The comparison gives 0 or 1, so a round counts once even when both the outcome and the
        // output are wrong.
        bad[n] += f.finish(out).what != host::text_outcome::kind::done ||
                  out.got != want;
      }
    });
  }
  for (auto &t : running) {
    t.join();
  }
  for (int n = 0; n < threads; ++n) {
    EXPECT_EQ(bad[n], 0) << "thread " << n;
  }
}

TEST(HostConverter, StreamingReportsCountsErrorsAndOffsets) {
  auto c = open_default();
  std::vector<std::byte> out(64);
  const bytes in = hex("FF FE 00 00  41 00 00 00  00 D8 00 00  42 00 00 00");
  // The mark and the A are taken, eight bytes for two bytes of output. The illegal value itself
  // isn't consumed, so `consumed` and `offset` both point at it.
  auto s = c.convert(as_span(in), out);
  EXPECT_EQ(s.error, std::errc::illegal_byte_sequence);
  EXPECT_EQ(s.consumed, 8u);
  EXPECT_EQ(s.written, 2u);
  EXPECT_EQ(s.offset, 8u);

  // Room for nothing: E2BIG, nothing consumed; the offset keeps counting
  // from the start of the text across calls.
  const bytes b = hex("42 00 00 00 00 F6 01 00");
  // Three bytes of room hold the B (two bytes) but not the surrogate pair (four), and no half of
  // the pair may be written. Four bytes are consumed, and the offset goes from 8 to 12.
  s = c.convert(as_span(b), std::span<std::byte>(out.data(), 3));
  EXPECT_EQ(s.error, std::errc::argument_list_too_long);
  EXPECT_EQ(s.consumed, 4u); // the B fits, the pair does not
  EXPECT_EQ(s.offset, 12u);
  EXPECT_EQ(c.offset(), 12u);

  // The little-endian order holds until a reset; empty input is no reset.
  EXPECT_FALSE(c.convert({}, out).error);
  s = c.convert(as_span(hex("43 00 00 00")), out);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(to_bytes(std::span(out).first(s.written)), hex("00 43"));
  c.reset();
  EXPECT_EQ(c.offset(), 0u);
  // The same bytes as before the reset. With the mark forgotten they are read big-endian as
  // 43000000, which is out of range.
  s = c.convert(as_span(hex("43 00 00 00")), out);
  EXPECT_EQ(s.error, std::errc::illegal_byte_sequence);

  c.reset();
  // One character and half of another. The error value is that of EINVAL, iconv's sign for an
  // incomplete character at the end of the input, and the offset is where that character starts.
  s = c.convert(as_span(hex("00 00 00 41 00 00")), out);
  EXPECT_EQ(s.error, std::errc::invalid_argument);
  EXPECT_EQ(s.offset, 4u);
}

TEST(HostConverter, FlagsThroughControlRequests) {
  // The highest bit is passed along with a named flag to show that flags() gives back exactly what
  // was set.
  auto c = open_default(ICV_FLAG_REPLACE_INVALID | 0x80000000u);
  EXPECT_EQ(*c.flags(), ICV_FLAG_REPLACE_INVALID | 0x80000000u);
  std::vector<std::byte> out(16);
  auto s = c.convert(as_span(hex("00 00 D8 00 00 00 00 41")), out);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.replacements, 1u);
  EXPECT_EQ(to_bytes(std::span(out).first(s.written)), hex("FF FD 00 41"));

  // set_flags returns an error code, so false means success. The new value replaces the old flags
  // and isn't added to them.
  EXPECT_FALSE(c.set_flags(ICV_FLAG_ILLEGAL_DISCARD));
  EXPECT_EQ(*c.flags(), ICV_FLAG_ILLEGAL_DISCARD);
  // A refused request must leave the flags in force untouched, which the next line checks.
  EXPECT_EQ(c.set_flags(ICV_FLAG_TRANSLITERATE), std::errc::not_supported);
  EXPECT_EQ(*c.flags(), ICV_FLAG_ILLEGAL_DISCARD);
  auto undefined = c.control(0, 0);
  ASSERT_FALSE(undefined.ok());
  EXPECT_EQ(undefined.error().code, std::errc::invalid_argument);
  EXPECT_EQ(*c.control(ICV_CTL_QUERY_BIT0, 0), 1);
}

TEST(HostOneShot, WholeBufferWithNullStopAndErrors) {
  // The loader is a temporary and is gone after this line; the module stays usable through `m`.
  auto m = make_loader().load("UTF-32", "UTF-16BE");
  ASSERT_TRUE(m.ok());
  const bytes in = hex("00 00 00 41 00 00 00 00 00 00 00 42");
  // By default the conversion ends before U+0000 without an error, so `consumed` is 4 and the
  // terminator isn't written. With ICV_FLAG_IGNORE_NULL below, it is a character like others and
  // all 12 bytes are read.
  auto o = host::convert_all(**m, as_span(in));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.consumed, 4u);
  EXPECT_EQ(to_bytes(o.output), hex("00 41"));

  o = host::convert_all(**m, as_span(in), ICV_FLAG_IGNORE_NULL);
  EXPECT_EQ(o.consumed, 12u);
  EXPECT_EQ(to_bytes(o.output), hex("00 41 00 00 00 42"));

  // Ten bytes: the A, an illegal value at 4, and two bytes of a cut character. Without a policy
  // the output before the error is still returned.
  const bytes bad = hex("00 00 00 41 00 00 D8 00 00 00");
  o = host::convert_all(**m, as_span(bad));
  EXPECT_EQ(o.error, std::errc::illegal_byte_sequence);
  EXPECT_EQ(o.consumed, 4u);
  EXPECT_EQ(to_bytes(o.output), hex("00 41"));
  o = host::convert_all(**m, as_span(bad), ICV_FLAG_REPLACE_INVALID);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.replacements, 2u); // the illegal value and the cut-short tail
  EXPECT_EQ(to_bytes(o.output), hex("00 41 FF FD FF FD"));
  // One byte in, two out: the room must allow for it.
  o = host::convert_all(**m, as_span(hex("00")), ICV_FLAG_REPLACE_INVALID);
  EXPECT_EQ(to_bytes(o.output), hex("FF FD"));
}

namespace {

// How code run in a child process ended: the text it returned, or the signal
// that stopped it (SIGALRM when it took longer than ten seconds). A hang or a
// crash there fails the test instead of stopping the whole run.
struct child_outcome {
  // 0 when the child ended by itself. -1 stands for a pipe or child that couldn't be had; as it
  // isn't 0, callers report it as a failure as well.
  int signal = 0;
  std::string text;
};

// Runs `fn` in a forked copy of the process and brings its text back through a pipe. Only that
// text and the signal reach the parent: a failed EXPECT inside the child is recorded in the
// child's memory and doesn't fail the test, so callers have to check the returned text.
child_outcome in_child(const std::function<std::string()> &fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {-1, "pipe failed"};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The signal's default action ends the process, which also breaks off a blocking open or read.
    alarm(10);
    const std::string s = fn();
    // write() may take fewer bytes than offered, so it is repeated from where it stopped.
    for (std::size_t at = 0; at < s.size();) {
      const ssize_t n = write(fds[1], s.data() + at, s.size() - at);
      if (n <= 0) {
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    // Leaves without exit handlers, destructors of statics or a flush of stdio buffers copied from
    // the parent, which would print the parent's pending output twice.
    _exit(0);
  }
  // The parent has to drop its copy of the writing end, or read() below would never see the end of
  // the data.
  close(fds[1]);
  child_outcome o;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting for the child. The other way round, a child with more text
  // than the pipe holds would block in write() while the parent waits for it. An interrupted read
  // gives -1, which the max() turns into an append of nothing.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    o.text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  close(fds[0]);
  int ws = 0;
  // If fork() failed, no process holds the writing end any more, so the loop above has ended at
  // once and the failure is reported here.
  if (pid < 0 || waitpid(pid, &ws, 0) != pid) {
    return {-1, "no child"};
  }
  o.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return o;
}

// "ok", or the failure's code name and message, of a result.
template <class T> std::string outcome_of(const host::result<T> &r) {
  if (r) {
    return "ok";
  }
  return std::to_string(r.error().code.value()) + " " + r.error().message;
}

// The start of what outcome_of() writes for this code. The space belongs to it: without it, code 1
// would also match a text starting with 12.
std::string code_text(host::errc e) {
  return std::to_string(static_cast<int>(e)) + " ";
}

} // namespace

// A FIFO (or a link onto a device) as an alias list must not stop the lookup
// waiting or reading forever; a file too large to be one is refused too. A
// link to a regular file is still followed.
TEST(HostLoader, AliasListThatIsNoPlainFileIsRefusedNamingIt) {
  // Comment lines up to just past 70000 bytes, then an alias that would apply. The list is valid
  // apart from its size, so the size has to be the reason for the refusal.
  std::string big;
  while (big.size() <= 70000) {
    big += "# padding padding padding padding padding padding padding\n";
  }
  big += "UTF-32 UTF-32-BIG-ENDIAN\n";
  // `make` creates the alias list at the given path. `says` is the part of the message that
  // follows the path.
  const struct {
    const char *name;
    std::function<void(const fs::path &)> make;
    const char *says; // nullptr: the alias applies
  } cases[] = {
      {"fifo", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"device", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"too large", [&](const fs::path &p) { std::ofstream(p) << big; },
       "is larger than 65536 bytes"},
      {"link to a file",
       [](const fs::path &p) {
         // The target is written and closed before the link is made, and gets a name of its own
         // beside the list.
         std::ofstream(p.string() + ".real") << "UTF-32 UTF-32-BIG-ENDIAN\n";
         fs::create_symlink(p.string() + ".real", p);
       },
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path list = d.path() / "aliases";
    c.make(list);
    // Opening a FIFO that has no writer blocks, and /dev/zero never ends, so a lookup without the
    // check would hang. In the child the alarm turns that into a signal.
    const child_outcome o = in_child([&] {
      auto ld = make_loader(d.path());
      auto r = ld.resolve("UTF-32", "UTF-16BE");
      // The listing's result isn't used; a hang in it would still be noticed, because the child
      // returns its text only afterwards.
      ld.list(); // the listing reads the alias list too
      return outcome_of(r) + (r ? " " + r->from : "");
    });
    if (o.signal != 0) {
      ADD_FAILURE() << "the lookup did not finish: signal " << o.signal;
      continue;
    }
    if (c.says == nullptr) {
      EXPECT_EQ(o.text, "ok UTF-32-BIG-ENDIAN");
      continue;
    }
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the code.
    EXPECT_EQ(o.text.rfind(code_text(host::errc::io_error), 0), 0u) << o.text;
    EXPECT_NE(o.text.find(list.string() + " " + c.says), std::string::npos)
        << o.text;
  }
}

namespace {

// A file that can't be opened gives an empty vector and no error, so the test below checks the
// size before it builds on the contents.
bytes read_bytes(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const fs::path &p, const bytes &b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char *>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

// The module file with the ELF header field at `offset` (of `size` bytes,
// this machine's byte order) set to `value`.
bytes patched_module(std::size_t offset, std::size_t size,
                     std::uint64_t value) {
  // Nothing checks the bounds: the field has to lie inside the file, and `size` may be at most 8.
  bytes b = read_bytes(ICV_TEST_MODULE_FILE);
  // The bytes that count stand first in a little-endian `value` and last in a big-endian one. For
  // a two-byte field on a big-endian machine the copy starts at byte 6.
  std::memcpy(b.data() + offset,
              reinterpret_cast<const unsigned char *>(&value) +
                  (std::endian::native == std::endian::big ? 8 - size : 0),
              size);
  return b;
}

// The module file with its program header of type PT_DYNAMIC, and each
// entry of the dynamic section it points to, passed to the edits.
bytes patched_dynamic(const std::function<void(ElfW(Phdr) &)> &header,
                      const std::function<void(ElfW(Dyn) &)> &entry) {
  bytes b = read_bytes(ICV_TEST_MODULE_FILE);
  ElfW(Ehdr) eh;
  // Structures are copied out of the buffer and back instead of being pointed at in place, because
  // an arbitrary byte position need not have the alignment they require.
  std::memcpy(&eh, b.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    unsigned char *at = b.data() + eh.e_phoff + i * sizeof(ElfW(Phdr));
    ElfW(Phdr) ph;
    std::memcpy(&ph, at, sizeof ph);
    if (ph.p_type != PT_DYNAMIC) {
      continue;
    }
    // Goes through the whole segment by its size in the file and doesn't stop at the closing
    // DT_NULL, so an edit has to pick its entries by tag.
    for (std::size_t k = 0; k < ph.p_filesz / sizeof(ElfW(Dyn)); ++k) {
      unsigned char *e = b.data() + ph.p_offset + k * sizeof(ElfW(Dyn));
      ElfW(Dyn) d;
      std::memcpy(&d, e, sizeof d);
      entry(d);
      std::memcpy(e, &d, sizeof d);
    }
    // The header is edited after the entries, so a changed offset or size can't alter where the
    // entries above are found.
    header(ph);
    std::memcpy(at, &ph, sizeof ph);
  }
  return b;
}

} // namespace

// Files the dynamic loader would crash on (a copy cut short maps pages past
// its end, and touching them is SIGBUS) or refuse in words of its own are
// refused before dlopen, naming the defect.
TEST(HostLoader, ModuleFilesThatAreNoLoadableObjectAreRefused) {
  const bytes whole = read_bytes(ICV_TEST_MODULE_FILE);
  // The cut file below takes the first 3000 bytes, which is valid only if there are more. It also
  // catches a module that couldn't be read.
  ASSERT_GT(whole.size(), 3000u);
  std::uint16_t machine = 0;
  std::memcpy(&machine, whole.data() + offsetof(ElfW(Ehdr), e_machine), 2);
  // Some machine the module wasn't built for: taken from the file's own header, so the row works
  // on either architecture.
  const std::uint16_t other = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  // The text of 8 bytes is shorter than an ELF header too, yet has to be called no ELF file, while
  // 20 bytes of a real module are called too short; so the leading signature is judged before the
  // length. In "headers" the table is moved to 8 bytes before the end of the file, where not even
  // one entry fits.
  const struct {
    const char *name;
    bytes file;
    std::string says;
  } cases[] = {
      {"cut", bytes(whole.begin(), whole.begin() + 3000),
       "truncated: a loadable segment ends at byte"},
      {"short", bytes(whole.begin(), whole.begin() + 20),
       "too short for an ELF header (20 bytes)"},
      {"text", bytes{'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'},
       "not an ELF file"},
      {"machine", patched_module(offsetof(ElfW(Ehdr), e_machine), 2, other),
       "built for another machine (ELF machine " + std::to_string(other)},
      {"type", patched_module(offsetof(ElfW(Ehdr), e_type), 2, ET_EXEC),
       "not a shared object"},
      {"headers",
       patched_module(offsetof(ElfW(Ehdr), e_phoff), sizeof(ElfW(Off)),
                      whole.size() - 8),
       "truncated: the program headers end at byte"},
      // Sizes and segments intact, but the loader sent outside them.
      {"tables",
       patched_dynamic([](ElfW(Phdr) &) {},
                       [](ElfW(Dyn) & e) {
                         if (e.d_tag == DT_STRTAB || e.d_tag == DT_SYMTAB ||
                             e.d_tag == DT_HASH || e.d_tag == DT_GNU_HASH) {
                           // An address outside the module's segments. Several tables are moved at
                           // once, so the expected message names no particular one and ends at
                           // `DT_`.
                           e.d_un.d_ptr = 0x7FFF0000;
                         }
                       }),
       "the dynamic section's DT_"},
      {"strtab",
       patched_dynamic([](ElfW(Phdr) &) {},
                       [](ElfW(Dyn) & e) {
                         if (e.d_tag == DT_STRTAB) {
                           e.d_un.d_ptr += 0x10000000;
                         }
                       }),
       "the dynamic section's DT_STRTAB (0x"},
      {"needed",
       patched_dynamic([](ElfW(Phdr) &) {},
                       [](ElfW(Dyn) & e) {
                         if (e.d_tag == DT_NEEDED) {
                           // This is 2147483647, the number the message has to repeat. The row
                           // works only if the module has at least one DT_NEEDED entry.
                           e.d_un.d_val = 0x7FFFFFFF;
                         }
                       }),
       "the dynamic section names a string at 2147483647, past the end of "
       "its string table"},
      {"dynamic",
       patched_dynamic([](ElfW(Phdr) & h) { h.p_vaddr += 0x10000000; },
                       [](ElfW(Dyn) &) {}),
       "the dynamic section (at 0x"},
  };
  TempDir d;
  for (const auto &c : cases) {
    write_bytes(d.path() / (std::string(c.name) + "+UTF-16BE.so"), c.file);
  }
  // A directory and a FIFO under names a module would have, so that only the kind of file can rule
  // them out.
  fs::create_directory(d.path() / "dir+UTF-16BE.so");
  ASSERT_EQ(mkfifo((d.path() / "fifo+UTF-16BE.so").c_str(), 0600), 0);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // If a damaged file got as far as dlopen and crashed it, the signal would end the child alone,
    // and the other rows would still run.
    const child_outcome o = in_child([&] {
      return outcome_of(make_loader(d.path()).load(c.name, "UTF-16BE"));
    });
    if (o.signal != 0) {
      ADD_FAILURE() << "the load did not finish: signal " << o.signal;
      continue;
    }
    const std::string path =
        (d.path() / (std::string(c.name) + "+UTF-16BE.so")).string();
    EXPECT_EQ(o.text.rfind(code_text(host::errc::load_failed), 0), 0u)
        << o.text;
    // The message has to start its reason right after the full path, so a user can tell which file
    // is meant.
    EXPECT_NE(o.text.find(path + ": " + c.says), std::string::npos) << o.text;
  }
  // What is not a regular file is no module: not found by name, and refused
  // when named by path.
  for (const char *name : {"dir", "fifo"}) {
    SCOPED_TRACE(name);
    const fs::path path = d.path() / (std::string(name) + "+UTF-16BE.so");
    // Both ways of loading in one child, the results on a line each. Neither may open the FIFO in
    // a way that waits for a writer.
    const child_outcome o = in_child([&] {
      return outcome_of(make_loader(d.path()).load(name, "UTF-16BE")) + "\n" +
             outcome_of(host::module::load(path));
    });
    if (o.signal != 0) {
      ADD_FAILURE() << "the load did not finish: signal " << o.signal;
      continue;
    }
    // The first line break separates the two results: before it the lookup by name, after it the
    // load by path.
    const std::size_t nl = o.text.find('\n');
    ASSERT_NE(nl, std::string::npos) << o.text;
    const std::string by_name = o.text.substr(0, nl),
                      by_path = o.text.substr(nl + 1);
    // By name the entry is passed over as if it weren't there, so the search ends with not_found.
    // By path the caller has pointed at this very file, so the refusal has to say what is wrong
    // with it.
    EXPECT_EQ(by_name.rfind(code_text(host::errc::not_found), 0), 0u)
        << by_name;
    EXPECT_EQ(by_path.rfind(code_text(host::errc::load_failed), 0), 0u)
        << by_path;
    EXPECT_NE(by_path.find(path.string() + ": not a regular file"),
              std::string::npos)
        << by_path;
  }
}
