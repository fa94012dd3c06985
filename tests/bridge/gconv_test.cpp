// The bridge's three entry points called directly through dlopen, as glibc
// calls them: what iconv(3) does not show (the irreversible count, the step
// data, refused names and modules) is checked here.
#include "bridge_support.h"

#include <gconv.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace bridge_test;
using icv_test::hex;
using icv_test::to_hex;

struct bridge_api {
  void *dl = nullptr;
  int (*init)(__gconv_step *) = nullptr;
  void (*end)(__gconv_step *) = nullptr;
  __gconv_fct fct = nullptr;
};

// The bridge file at `path`, loaded and resolved (a copy elsewhere is a
// separate load that searches its own directory).
bridge_api load_bridge(const std::string &path) {
  bridge_api b;
  b.dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (b.dl != nullptr) {
    b.init = reinterpret_cast<decltype(b.init)>(dlsym(b.dl, "gconv_init"));
    b.end = reinterpret_cast<decltype(b.end)>(dlsym(b.dl, "gconv_end"));
    b.fct = reinterpret_cast<__gconv_fct>(dlsym(b.dl, "gconv"));
  }
  return b;
}

const bridge_api &bridge() {
  static const bridge_api b = load_bridge(ICV_BRIDGE_FILE);
  return b;
}

// A step as glibc sets it up, with one descriptor's step data.
class step {
public:
  explicit step(const bridge_api &b, std::string from = "UTF-32-BIG-ENDIAN//",
                std::string to = "UTF-16BE//")
      : b_(b), from_(std::move(from)), to_(std::move(to)) {
    step_.__from_name = from_.data();
    step_.__to_name = to_.data();
    data_.__flags = __GCONV_IS_LAST;
    data_.__statep = &data_.__state;
    init_result_ = b_.init(&step_);
  }
  ~step() { b_.end(&step_); }
  step(const step &) = delete;
  step &operator=(const step &) = delete;

  int init_result() const { return init_result_; }
  __gconv_step &raw() { return step_; }
  __gconv_step_data &data() { return data_; }

  struct out {
    int status;
    size_t consumed;
    bytes written;
    size_t irreversible;
  };
  // One gconv() call over `in` with `room` bytes of output.
  out convert(const bytes &in, size_t room = 64, int flush = 0) {
    bytes buf(room + 8, 0xA5);
    data_.__outbuf = buf.data();
    data_.__outbufend = buf.data() + room;
    const unsigned char *ip = in.data();
    size_t irreversible = 0;
    out o;
    o.status = b_.fct(&step_, &data_, flush ? nullptr : &ip,
                      in.data() + in.size(), nullptr, &irreversible, flush, 0);
    o.consumed = flush ? 0 : static_cast<size_t>(ip - in.data());
    o.written.assign(buf.data(), data_.__outbuf);
    o.irreversible = irreversible;
    EXPECT_EQ(buf[room], 0xA5) << "wrote past the output end";
    return o;
  }

private:
  const bridge_api &b_;
  std::string from_, to_;
  __gconv_step step_{};
  __gconv_step_data data_{};
  int init_result_;
};

TEST(Gconv, InitLoadsTheModuleAndEndReleasesIt) {
  ASSERT_NE(bridge().fct, nullptr) << dlerror();
  step s(bridge());
  EXPECT_EQ(s.init_result(), __GCONV_OK);
  EXPECT_NE(s.raw().__data, nullptr);
  EXPECT_EQ(s.raw().__min_needed_from, 4);
  EXPECT_EQ(s.raw().__max_needed_from, 4);
  EXPECT_EQ(s.raw().__min_needed_to, 2);
  EXPECT_EQ(s.raw().__max_needed_to, 4);
  const auto o = s.convert(hex("00 00 00 41 00 01 F6 00"));
  EXPECT_EQ(o.status, __GCONV_EMPTY_INPUT);
  EXPECT_EQ(o.consumed, 8u);
  EXPECT_EQ(to_hex(o.written), "00 41 D8 3D DE 00");
  bridge().end(&s.raw());
  EXPECT_EQ(s.raw().__data, nullptr);
  // A step whose init failed or that was ended answers without crashing.
  EXPECT_EQ(s.convert(hex("00 00 00 41")).status, __GCONV_ILLEGAL_DESCRIPTOR);
  EXPECT_EQ(s.convert({}, 64, 1).status, __GCONV_ILLEGAL_DESCRIPTOR);
}

TEST(Gconv, StatusesAndTheIrreversibleCount) {
  struct tc {
    const char *name;
    bytes in;
    size_t room;
    bool ignore;
    int status;
    size_t consumed;
    const char *out;
    size_t irreversible;
  } cases[] = {
      {"all", hex("00 00 00 41"), 64, false, __GCONV_EMPTY_INPUT, 4, "00 41",
       0},
      {"full", hex("00 00 00 41 00 01 F6 00"), 5, false, __GCONV_FULL_OUTPUT, 4,
       "00 41", 0},
      {"illegal", hex("00 00 00 41 00 00 D8 00 00 00 00 42"), 64, false,
       __GCONV_ILLEGAL_INPUT, 4, "00 41", 0},
      {"incomplete", hex("00 00 00 41 00 00 00"), 64, false,
       __GCONV_INCOMPLETE_INPUT, 4, "00 41", 0},
      {"ignored",
       hex("00 00 D8 00 00 00 00 41 00 11 00 00 00 00 FF FF 00 00 00 42"), 64,
       true, __GCONV_ILLEGAL_INPUT, 20, "00 41 00 42", 3},
      {"full-before-illegal", hex("00 00 00 41 00 00 D8 00 00 00 00 42"), 2,
       true, __GCONV_FULL_OUTPUT, 4, "00 41", 0},
      {"ignored-then-full", hex("00 00 D8 00 00 00 00 41 00 00 00 42"), 3, true,
       __GCONV_FULL_OUTPUT, 8, "00 41", 0},
      {"ignored-then-incomplete", hex("00 00 D8 00 00 00"), 64, true,
       __GCONV_INCOMPLETE_INPUT, 4, "", 0},
      {"ignore-clean", hex("00 00 00 41"), 64, true, __GCONV_EMPTY_INPUT, 4,
       "00 41", 0},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    step s(bridge());
    s.data().__flags |= c.ignore ? __GCONV_IGNORE_ERRORS : 0;
    errno = 12345;
    const auto o = s.convert(c.in, c.room);
    EXPECT_EQ(errno, 12345) << "the caller's errno changed";
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.consumed, c.consumed);
    EXPECT_EQ(to_hex(o.written), c.out);
    EXPECT_EQ(o.irreversible, c.irreversible);
  }
}

// //IGNORE in pieces: every skipped character is counted once, whatever the
// cuts, and the output is the module's discard output.
TEST(Gconv, IgnoreInPiecesCountsEverySkip) {
  const bytes in = hex("FF FE 00 00 41 00 00 00 00 D8 00 00 42 00 00 00"
                       "00 00 11 00 FE FF 00 00 00 F6 01 00 FF DF 00 00");
  const bytes want = reference(in, ICV_FLAG_ILLEGAL_DISCARD);
  for (size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    step s(bridge());
    s.data().__flags |= __GCONV_IGNORE_ERRORS;
    bytes pending, out;
    size_t count = 0;
    for (size_t at = 0; at < in.size(); at += piece) {
      pending.insert(pending.end(), in.begin() + static_cast<long>(at),
                     in.begin() +
                         static_cast<long>(std::min(at + piece, in.size())));
      const auto o = s.convert(pending);
      out.insert(out.end(), o.written.begin(), o.written.end());
      count += o.irreversible;
      pending.erase(pending.begin(),
                    pending.begin() + static_cast<long>(o.consumed));
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(to_hex(out), to_hex(want));
  }
}

// A skip in a call that ends for full output or a cut-short character is
// reported, and counted, by the next call that converts all its input; a
// flush starts a new text without it.
TEST(Gconv, SkipsACallCannotReportComeWithTheNextFinishedCall) {
  const bytes hi = hex("00 00 D8 00"), a = hex("00 00 00 41"),
              b = hex("00 00 00 42");
  struct turn {
    bytes in; // empty with room 0: a flush
    size_t room;
    int status;
    size_t consumed, irreversible;
  };
  struct tc {
    const char *name;
    std::vector<turn> turns;
  } cases[] = {
      {"full output",
       {{icv_test::cat({hi, a, b}), 3, __GCONV_FULL_OUTPUT, 8, 0},
        {b, 3, __GCONV_ILLEGAL_INPUT, 4, 1},
        {a, 3, __GCONV_EMPTY_INPUT, 4, 0}}},
      {"full output twice",
       {{icv_test::cat({hi, a, hi, b, a}), 2, __GCONV_FULL_OUTPUT, 8, 0},
        {icv_test::cat({hi, b, a}), 2, __GCONV_FULL_OUTPUT, 8, 0},
        {a, 2, __GCONV_ILLEGAL_INPUT, 4, 2}}},
      {"cut-short character",
       {{icv_test::cat({hi, hex("00 00")}), 64, __GCONV_INCOMPLETE_INPUT, 4, 0},
        {a, 64, __GCONV_ILLEGAL_INPUT, 4, 1}}},
      {"flush",
       {{icv_test::cat({hi, a, b}), 3, __GCONV_FULL_OUTPUT, 8, 0},
        {{}, 0, __GCONV_OK, 0, 0},
        {b, 3, __GCONV_EMPTY_INPUT, 4, 0}}},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    step s(bridge());
    s.data().__flags |= __GCONV_IGNORE_ERRORS;
    for (size_t i = 0; i < c.turns.size(); ++i) {
      const turn &t = c.turns[i];
      SCOPED_TRACE("call " + std::to_string(i));
      const auto o = s.convert(t.in, t.room == 0 ? 64 : t.room, t.room == 0);
      EXPECT_EQ(o.status, t.status);
      EXPECT_EQ(o.consumed, t.consumed);
      EXPECT_EQ(o.irreversible, t.irreversible);
    }
  }
}

// The byte order lives in the descriptor's state word; a flush clears it.
TEST(Gconv, StateWordCarriesTheByteOrderUntilAFlush) {
  step s(bridge());
  EXPECT_EQ(to_hex(s.convert(hex("FF FE 00 00 41 00 00 00")).written), "00 41");
  EXPECT_EQ(to_hex(s.convert(hex("42 00 00 00")).written), "00 42");
  const auto flushed = s.convert({}, 64, 1);
  EXPECT_EQ(flushed.status, __GCONV_OK);
  EXPECT_TRUE(flushed.written.empty());
  const __mbstate_t zero{};
  EXPECT_EQ(std::memcmp(s.data().__statep, &zero, sizeof zero), 0);
  EXPECT_EQ(s.convert(hex("43 00 00 00")).status, __GCONV_ILLEGAL_INPUT);
}

TEST(Gconv, NotTheLastStepIsRefusedUntouched) {
  step s(bridge());
  s.data().__flags = 0;
  const auto o = s.convert(hex("00 00 00 41"));
  EXPECT_EQ(o.status, __GCONV_ILLEGAL_DESCRIPTOR);
  EXPECT_EQ(o.consumed, 0u);
  EXPECT_TRUE(o.written.empty());
  EXPECT_EQ(s.convert({}, 64, 1).status, __GCONV_ILLEGAL_DESCRIPTOR);
}

// A step name can never reach a file outside the module directories.
TEST(Gconv, BadOrUnknownNamesFindNoModule) {
  const char *names[][2] = {
      {"../icv/UTF-32-BIG-ENDIAN//", "UTF-16BE//"},
      {"UTF-32-BIG-ENDIAN//", "../../lib/icv/UTF-16BE//"},
      {"/tmp/UTF-32-BIG-ENDIAN//", "UTF-16BE//"},
      {".UTF-32-BIG-ENDIAN//", "UTF-16BE//"},
      {"UTF-32-BIG-ENDIAN+UTF-16BE//", "UTF-16BE//"},
      {"//", "UTF-16BE//"},
      {"UTF-16BE//", "UTF-32-BIG-ENDIAN//"},
  };
  for (const auto &n : names) {
    SCOPED_TRACE(std::string(n[0]) + " -> " + n[1]);
    step s(bridge(), n[0], n[1]);
    EXPECT_EQ(s.init_result(), __GCONV_NOCONV);
    EXPECT_EQ(s.raw().__data, nullptr);
    EXPECT_EQ(s.convert(hex("00 00 00 41")).status, __GCONV_ILLEGAL_DESCRIPTOR);
  }
}

// A copy of the bridge in a directory of its own, with `module` (if any)
// beside it under the module's file name.
struct bridge_copy {
  temp_dir dir;
  bridge_api api;
  fs::path module_file;
  explicit bridge_copy(const char *module) {
    fs::copy_file(ICV_BRIDGE_FILE, dir.path() / "icv-gconv.so");
    module_file = dir.path() / "UTF-32-BIG-ENDIAN+UTF-16BE.so";
    if (module != nullptr) {
      fs::copy_file(module, module_file);
    }
    api = load_bridge(dir.path() / "icv-gconv.so");
  }
  ~bridge_copy() {
    if (api.dl != nullptr) {
      dlclose(api.dl);
    }
  }
};

TEST(Gconv, ModuleOfAnotherInterfaceVersionIsRefused) {
  bridge_copy c(ICV_FAKE_MODULE_FILE);
  ASSERT_NE(c.api.init, nullptr);
  step s(c.api);
  EXPECT_EQ(s.init_result(), __GCONV_NOCONV);
  EXPECT_EQ(s.raw().__data, nullptr);
  EXPECT_EQ(s.convert(hex("00 00 00 41")).status, __GCONV_ILLEGAL_DESCRIPTOR);
}

TEST(Gconv, ReopenAfterTheModuleWentAway) {
  bridge_copy c(icv_test::module_path().c_str());
  ASSERT_NE(c.api.init, nullptr);
  {
    step s(c.api);
    ASSERT_EQ(s.init_result(), __GCONV_OK);
    fs::remove(c.module_file);
    // Loaded once, the module keeps working for the open step.
    EXPECT_EQ(to_hex(s.convert(hex("00 00 00 41")).written), "00 41");
  }
  step again(c.api);
  EXPECT_EQ(again.init_result(), __GCONV_NOCONV);
  EXPECT_EQ(again.convert(hex("00 00 00 41")).status,
            __GCONV_ILLEGAL_DESCRIPTOR);
}

// A module with no memory for a handle: the call fails with the one code
// glibc takes for "cannot go on" without aborting, and touches nothing.
TEST(Gconv, NoMemoryForAHandleIsAnIllegalDescriptor) {
  bridge_copy c(ICV_NOMEM_MODULE_FILE);
  ASSERT_NE(c.api.init, nullptr);
  step s(c.api);
  ASSERT_EQ(s.init_result(), __GCONV_OK);
  const auto o = s.convert(hex("00 00 00 41"));
  EXPECT_EQ(o.status, __GCONV_ILLEGAL_DESCRIPTOR);
  EXPECT_EQ(o.consumed, 0u);
  EXPECT_TRUE(o.written.empty());
}

// The bridge's own directory comes first; the module path is searched when
// it lacks the module.
TEST(Gconv, OwnDirectoryFirstThenTheModulePath) {
  const fs::path module_dir = fs::path(icv_test::module_path()).parent_path();
  setenv("ICV_MODULE_PATH", module_dir.c_str(), 1);
  {
    bridge_copy c(ICV_FAKE_MODULE_FILE);
    step s(c.api);
    EXPECT_EQ(s.init_result(), __GCONV_NOCONV) << "own directory first";
  }
  {
    bridge_copy c(nullptr);
    step s(c.api);
    EXPECT_EQ(s.init_result(), __GCONV_OK);
    EXPECT_EQ(to_hex(s.convert(hex("00 00 00 41")).written), "00 41");
  }
  unsetenv("ICV_MODULE_PATH");
  bridge_copy c(nullptr);
  step s(c.api);
  EXPECT_EQ(s.init_result(), __GCONV_NOCONV);
}

} // namespace
