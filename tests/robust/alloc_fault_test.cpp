// Allocation failure at every allocation the module makes. This executable
// replaces the C allocator for the whole process (its malloc family takes
// precedence over the C library's for the loaded module too), forwards to the
// C library's own entry points, and while armed counts the allocations, fails
// the chosen one and tracks what is still live. A sanitizer or valgrind that
// installs its own allocator would silently bypass this, so every test first
// demands that it saw the module allocate.

#include "icv_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

struct injector {
  bool armed = false;
  long fail_at = -1; // index of the armed allocation that fails, or -1
  long seen = 0;     // allocations asked for while armed
  long injected = 0; // failures handed out, over the whole run
  static constexpr int MAX_LIVE = 64;
  void *live[MAX_LIVE] = {}; // made while armed and not yet freed
  int live_count = 0;
};

injector inj;

bool fail_now() {
  if (!inj.armed) {
    return false;
  }
  if (inj.seen++ == inj.fail_at) {
    ++inj.injected;
    return true;
  }
  return false;
}

void *track(void *p) {
  if (p != nullptr && inj.armed && inj.live_count < injector::MAX_LIVE) {
    inj.live[inj.live_count++] = p;
  }
  return p;
}

void untrack(void *p) {
  for (int i = 0; i < inj.live_count; ++i) {
    if (inj.live[i] == p) {
      inj.live[i] = inj.live[--inj.live_count];
      return;
    }
  }
}

} // namespace

extern "C" {

void *malloc(size_t size) {
  return fail_now() ? nullptr : track(__libc_malloc(size));
}

void *calloc(size_t count, size_t size) {
  return fail_now() ? nullptr : track(__libc_calloc(count, size));
}

void *realloc(void *ptr, size_t size) {
  if (fail_now()) {
    return nullptr;
  }
  void *p = __libc_realloc(ptr, size);
  if (p != nullptr) {
    untrack(ptr);
    track(p);
  }
  return p;
}

void *memalign(size_t alignment, size_t size) {
  return fail_now() ? nullptr : track(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  void *p = memalign(alignment, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}

void free(void *ptr) {
  untrack(ptr);
  __libc_free(ptr);
}

} // extern "C"

using namespace icv_test;

namespace {

// Runs `op` armed, failing allocation `fail_at` (-1: none); returns how many
// allocations it asked for.
long armed_run(long fail_at, const std::function<void()> &op) {
  (void)mod(); // loaded before arming: only the module's own calls count
  inj.seen = 0;
  inj.fail_at = fail_at;
  inj.live_count = 0;
  inj.armed = true;
  op();
  inj.armed = false;
  return inj.seen;
}

// What one operation under test does: `run` calls the module (and releases
// whatever it made); `check` then judges the call, told whether an
// allocation failed in it.
struct operation {
  std::string name;
  std::function<void()> run;
  std::function<void(bool failed)> check;
};

// Runs `op` once without a fault to count its allocations, then once per
// allocation with that one failing. Returns the number of faults injected.
long inject_each(const operation &op) {
  SCOPED_TRACE(op.name);
  const long allocations = armed_run(-1, op.run);
  op.check(false);
  EXPECT_EQ(inj.live_count, 0) << "leaked after a normal run";
  // No allocation seen means the interposed allocator was bypassed (a
  // sanitizer or valgrind replaced it), and nothing below would be tested.
  EXPECT_GE(allocations, 1) << "saw no allocation: allocator not interposed";
  EXPECT_EQ(allocations, 1) << "the module allocates only the handle record";
  for (long k = 0; k < allocations; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    armed_run(k, op.run);
    op.check(true);
    EXPECT_EQ(inj.live_count, 0) << "leaked after a failed allocation";
  }
  return allocations;
}

operation open_op(std::string name, std::function<icv_state *()> open) {
  auto cd = std::make_shared<icv_state *>(nullptr);
  auto err = std::make_shared<int>(0);
  return {std::move(name),
          [=] {
            errno = 0;
            *cd = open();
            *err = errno;
            if (*cd != ICV_BAD_HANDLE) {
              // Prove the handle works before it is released.
              int32_t arg = 0;
              mod().iconvctl(*cd, ICV_CTL_GET_FLAGS, &arg);
              mod().close(*cd);
            }
          },
          [=](bool failed) {
            if (failed) {
              EXPECT_EQ(*cd, ICV_BAD_HANDLE);
              EXPECT_EQ(*err, ENOMEM);
            } else {
              EXPECT_NE(*cd, ICV_BAD_HANDLE);
            }
          }};
}

// A one-shot conversion of `in` through `_icv_ciconvstr` with `width`
// (through `_icv_iconvstr` when width is 4).
operation one_shot_op(std::string name, bytes in, int32_t flags, int32_t width,
                      bytes want) {
  // The call's outcome, and the whole output area it had (to see that a
  // failed call touched none of it).
  struct state {
    call_result r;
    bytes area;
  };
  constexpr size_t ROOM = 64;
  auto s = std::make_shared<state>();
  s->area.resize(ROOM); // allocated here, not in the armed run
  return {std::move(name),
          [=] {
            std::fill(s->area.begin(), s->area.end(), CANARY);
            size_t inleft = in.size();
            size_t outleft = ROOM;
            errno = 0;
            const char *ip = reinterpret_cast<const char *>(in.data());
            char *op = reinterpret_cast<char *>(s->area.data());
            s->r.result =
                width == 4
                    ? mod().iconvstr(ip, &inleft, op, &outleft, flags)
                    : mod().ciconvstr(ip, &inleft, op, &outleft, flags, width);
            s->r.err = errno;
            s->r.consumed = in.size() - inleft;
            s->r.written = ROOM - outleft;
          },
          [=](bool failed) {
            if (failed) {
              // Nothing touched: counts and output area as they were.
              EXPECT_EQ(s->r.result, FAIL);
              EXPECT_EQ(s->r.err, ENOMEM);
              EXPECT_EQ(s->r.consumed, 0u);
              EXPECT_EQ(s->r.written, 0u);
              EXPECT_EQ(s->area, bytes(ROOM, CANARY));
            } else {
              EXPECT_NE(s->r.result, FAIL);
              EXPECT_EQ(
                  bytes(s->area.begin(),
                        s->area.begin() + static_cast<long>(s->r.written)),
                  want);
            }
          }};
}

} // namespace

TEST(AllocFault, OpenFailsCleanly) {
  const module_api &m = mod();
  const long before = inj.injected;
  inject_each(open_op("_icv_open", [&] { return m.open(); }));
  for (int32_t flags : {0, 2, -1}) {
    inject_each(open_op("_icv_open_attr " + std::to_string(flags),
                        [&, flags] { return m.open_attr(flags, nullptr); }));
  }
  std::printf("open: %ld allocation faults injected and survived\n",
              inj.injected - before);
}

TEST(AllocFault, OneShotFailsCleanly) {
  const long before = inj.injected;
  const bytes input = cat({text("AB"), hex("00 00 00 00"), text("C")});
  inject_each(one_shot_op("_icv_iconvstr", input, 0, 4, utf16("AB")));
  inject_each(one_shot_op("_icv_iconvstr ignoring nulls", input,
                          ICV_FLAG_IGNORE_NULL, 4,
                          cat({utf16("AB"), hex("00 00"), utf16("C")})));
  inject_each(one_shot_op("_icv_iconvstr replacing", text_hex("0000D800"),
                          ICV_FLAG_REPLACE_INVALID, 4, hex("FF FD")));
  inject_each(one_shot_op("_icv_iconvstr empty", {}, 0, 4, {}));
  for (int32_t width = 1; width <= 3; ++width) {
    inject_each(one_shot_op("_icv_ciconvstr width " + std::to_string(width),
                            text("A"), ICV_FLAG_IGNORE_NULL, width,
                            utf16("A")));
  }
  std::printf("one-shot: %ld allocation faults injected and survived\n",
              inj.injected - before);
}

TEST(AllocFault, ConversionAndControlAllocateNothing) {
  const module_api &m = mod();
  handle h;
  // The interposer sees the module (an open asks for its record) ...
  ASSERT_EQ(armed_run(-1, [] { handle other; }), 1);
  // ... and converting, controlling and resetting ask for nothing.
  bytes in = cat({text_hex("FFFE0000"), reverse_units(text("A")),
                  text_hex("00D80000"), reverse_units(text("IL--D8"))});
  bytes out(256);
  const long n = armed_run(-1, [&] {
    for (uint32_t flags :
         {0u, ICV_FLAG_ILLEGAL_REPLACE_HEX,
          ICV_FLAG_ILLEGAL_RESTORE_HEX | ICV_FLAG_ILLEGAL_DISCARD}) {
      int32_t arg = static_cast<int32_t>(flags);
      m.iconvctl(h.get(), ICV_CTL_SET_FLAGS, &arg);
      char *inp = reinterpret_cast<char *>(in.data());
      size_t inleft = in.size();
      char *outp = reinterpret_cast<char *>(out.data());
      size_t outleft = out.size();
      m.iconv(h.get(), &inp, &inleft, &outp, &outleft);
      m.iconv(h.get(), nullptr, nullptr, nullptr, nullptr);
    }
  });
  EXPECT_EQ(n, 0);
}
