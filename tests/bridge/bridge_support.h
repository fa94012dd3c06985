// Shared helpers of the bridge tests: the built files, iconv(3) drivers, a
// reference conversion through the module itself, and running programs.
#ifndef ICV_BRIDGE_SUPPORT_H
#define ICV_BRIDGE_SUPPORT_H

#include "icv_subprocess.h"
#include "icv_test_util.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bridge_test {

using icv_test::bytes;
namespace fs = std::filesystem;

// The encoding names glibc knows the bridge's conversion by.
inline constexpr const char *FROM = "UTF-32-BIG-ENDIAN";
inline constexpr const char *TO = "UTF-16BE";
// The little-endian module's conversion, which the bridge serves as well.
inline constexpr const char *FROM_LE = "UTF-32-LITTLE-ENDIAN";

// A conversion the bridge serves and glibc's own converter that reads texts
// without a byte-order mark alike, in the same byte order.
struct glibc_twin {
  const char *ours;  // the bridge's source name
  const char *glibc; // glibc's
  bool le;           // their byte order
};

inline constexpr glibc_twin GLIBC_TWINS[] = {{FROM, "UTF-32BE", false},
                                             {FROM_LE, "UTF-32LE", true}};

// Input written big-endian, in the byte order of `t`: each whole four-byte
// unit reversed for the little-endian pair.
inline bytes in_order(const glibc_twin &t, const bytes &b) {
  return t.le ? icv_test::reverse_units(b) : b;
}

// Descriptor of iconv(3), closed at scope end.
class cd {
public:
  cd(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~cd() {
    if (ok()) {
      iconv_close(cd_);
    }
  }
  cd(const cd &) = delete;
  cd &operator=(const cd &) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

private:
  iconv_t cd_;
};

using call = icv_test::call_result;

// One iconv(3) call, as icv_test::convert_once makes for the module.
inline call iconv_once(iconv_t d, const bytes &in, size_t room) {
  return icv_test::call_once(
      [d](char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
        return iconv(d, inbuf, inleft, outbuf, outleft);
      },
      in, room);
}

// What feeding a text in pieces gave.
struct fed {
  bytes out;
  int err = 0;        // errno of the failure that stopped it, else 0
  size_t stop_at = 0; // input offset of that failure
  size_t eilseq = 0;  // calls that ended in EILSEQ and were continued
  bool operator==(const fed &) const = default;
};

// Feeds `in` to d in pieces of `piece` bytes through an output buffer of
// `room` bytes, as a careful caller does: E2BIG drains the buffer and calls
// again, EINVAL carries the cut-off bytes over to the next piece, and (when
// `ignoring`) EILSEQ after progress goes on with the rest. Ends with a reset
// that has output room, as iconv(1) does.
inline fed feed(iconv_t d, const bytes &in, size_t piece, size_t room,
                bool ignoring = false) {
  fed f;
  bytes buf(room);
  size_t next = 0; // start of the next piece in `in`
  size_t base = 0; // offset in `in` of chunk[0]
  bytes chunk;
  while (next < in.size()) {
    const size_t n = std::min(piece, in.size() - next);
    chunk.insert(chunk.end(), in.begin() + static_cast<long>(next),
                 in.begin() + static_cast<long>(next + n));
    next += n;
    char *ip = reinterpret_cast<char *>(chunk.data());
    size_t il = chunk.size();
    for (;;) {
      char *op = reinterpret_cast<char *>(buf.data());
      size_t ol = room;
      errno = 0;
      const size_t r = iconv(d, &ip, &il, &op, &ol);
      const int err = errno;
      f.out.insert(f.out.end(), buf.begin(),
                   buf.begin() + static_cast<long>(room - ol));
      if (r != static_cast<size_t>(-1) || err == EINVAL) {
        break;
      }
      if (err == E2BIG && ol != room) {
        continue;
      }
      if (err == EILSEQ && ignoring) {
        ++f.eilseq;
        if (il == 0) {
          break;
        }
        continue;
      }
      f.err = err;
      f.stop_at = base + chunk.size() - il;
      return f;
    }
    const size_t used = chunk.size() - il;
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(used));
    base += used;
  }
  if (!chunk.empty()) {
    f.err = EINVAL;
    f.stop_at = base;
    return f;
  }
  char *op = reinterpret_cast<char *>(buf.data());
  size_t ol = room;
  if (iconv(d, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) {
    f.err = errno;
    f.stop_at = in.size();
  }
  return f;
}

// The module's own output for a whole text on a fresh handle with `flags`:
// what it wrote up to the end or to the first failure.
inline bytes reference(const bytes &in, uint32_t flags = 0,
                       int *err = nullptr) {
  icv_test::handle h(flags);
  const icv_test::call_result r = h.convert(in, in.size() + 16);
  if (err != nullptr) {
    *err = r.err;
  }
  return r.out;
}

// The same through the shipped module of the byte order of `t`.
inline bytes reference(const glibc_twin &t, const bytes &in, uint32_t flags,
                       int *err = nullptr) {
  const icv_test::module_api &m = icv_test::shipped_of(t.le);
  icv_state *h = m.open_attr(static_cast<int32_t>(flags), nullptr);
  const icv_test::call_result r = icv_test::call_once(
      [&](char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
        return m.iconv(h, inbuf, inleft, outbuf, outleft);
      },
      in, in.size() + 16);
  m.close(h);
  if (err != nullptr) {
    *err = r.err;
  }
  return r.out;
}

// Texts of every kind the bridge must carry: plain, supplementary, with a
// big-endian mark, with a little-endian mark, and none at all.
struct text {
  const char *name;
  bytes data;
};

inline bytes utf32_le(const bytes &be) {
  bytes le(be.size());
  for (size_t i = 0; i + 3 < be.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      le[i + k] = be[i + 3 - k];
    }
  }
  return le;
}

inline std::vector<text> texts() {
  using icv_test::hex;
  // BMP letters, CJK, U+FFFD, U+FEFF inside the text and U+0000.
  const bytes bmp = icv_test::cat(
      {icv_test::utf32("Gr"), hex("00 00 00 FC 00 00 00 DF"),
       icv_test::utf32("e, "), hex("00 00 65 E5 00 00 67 2C 00 00 FF FD"),
       hex("00 00 FE FF 00 00 00 00 00 00 00 0A")});
  // Supplementary characters, including the first and last.
  const bytes supp =
      hex("00 01 F6 00 00 01 00 00 00 10 FF FF 00 00 00 41 00 02 00 0B");
  std::vector<text> t = {
      {"bmp", bmp},
      {"supplementary", supp},
      {"be-mark", icv_test::cat({hex("00 00 FE FF"), bmp, supp})},
      {"le-mark",
       icv_test::cat({hex("FF FE 00 00"), utf32_le(bmp), utf32_le(supp)})},
      {"empty", {}},
  };
  bytes longer;
  for (uint32_t cp = 0x20; longer.size() < 40000; cp = (cp * 7 + 3) % 0x10000) {
    if (cp < 0xD800 || (cp > 0xDFFF && cp < 0xFFFE)) {
      icv_test::put_utf32(longer, cp);
    }
    icv_test::put_utf32(longer, 0x10000 | cp);
  }
  t.push_back({"long-mixed", longer});
  return t;
}

// ---- files and programs ---------------------------------------------------

using icv_test::read_file;
using icv_test::write_file;

// A temporary directory of the test's own, removed at scope end.
class temp_dir : public icv_test::temp_dir {
public:
  temp_dir() : icv_test::temp_dir("icv-bridge") {}
};

using ran = icv_test::run_result;

// Runs argv with stdin from `input` and the environment changed by `env`
// ("NAME=value" sets, "NAME" alone removes).
inline ran run(const std::vector<std::string> &argv, const fs::path &input,
               const std::vector<std::string> &env = {}) {
  icv_test::run_options o;
  o.stdin_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  o.env = env;
  ran r = icv_test::run(argv, o);
  if (o.stdin_fd >= 0) {
    close(o.stdin_fd);
  }
  return r;
}

} // namespace bridge_test

#endif
