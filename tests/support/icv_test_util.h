// Byte helpers and a one-call driver for behaviour tests.
#ifndef ICV_TEST_UTIL_H
#define ICV_TEST_UTIL_H

#include "icv_test_module.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace icv_test {

using bytes = std::vector<unsigned char>;

// "00 00 00 41" or "00000041" -> bytes. Non-hex characters separate nothing
// and are skipped, so spaces may be used freely.
inline bytes hex(std::string_view text) {
  bytes out;
  int hi = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<unsigned char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const bytes &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) {
      s += ' ';
    }
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0xF];
  }
  return s;
}

// ASCII text as UTF-32: big-endian, or little-endian when `le`.
inline bytes utf32(std::string_view text, bool le = false) {
  bytes out;
  for (char c : text) {
    const auto ch = static_cast<unsigned char>(c);
    if (le) {
      out.insert(out.end(), {ch, 0, 0, 0});
    } else {
      out.insert(out.end(), {0, 0, 0, ch});
    }
  }
  return out;
}

// ASCII text as UTF-16BE.
inline bytes utf16(std::string_view text) {
  bytes out;
  for (char c : text) {
    out.insert(out.end(), {0, static_cast<unsigned char>(c)});
  }
  return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The outcome of one stream call.
struct call_result {
  size_t result = 0;
  int err = 0; // errno when result is -1, else 0
  size_t consumed = 0;
  size_t written = 0;
  bytes out;
  bool overrun = false; // a byte past the stored output position changed
};

constexpr size_t FAIL = static_cast<size_t>(-1);
constexpr unsigned char CANARY = 0xA5;

// One _icv_iconv call over `in` with `room` bytes of output room. The output
// buffer is larger than the room and filled with a canary, so writes past the
// stored position are seen.
inline call_result convert_once(icv_state *cd, const bytes &in, size_t room) {
  const module_api &m = mod();
  bytes buf(room + 64, CANARY);
  char *inp = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
  size_t inleft = in.size();
  char *outp = reinterpret_cast<char *>(buf.data());
  size_t outleft = room;
  errno = 0;
  call_result r;
  r.result = m.iconv(cd, &inp, &inleft, &outp, &outleft);
  r.err = r.result == FAIL ? errno : 0;
  r.consumed = in.size() - inleft;
  r.written = room - outleft;
  const auto *in_at = reinterpret_cast<const unsigned char *>(inp);
  const auto *out_at = reinterpret_cast<unsigned char *>(outp);
  if (in_at != in.data() + r.consumed || out_at != buf.data() + r.written) {
    r.overrun = true; // positions and counts disagree
  }
  r.out.assign(buf.begin(), buf.begin() + static_cast<long>(r.written));
  for (size_t i = r.written; i < buf.size(); ++i) {
    if (buf[i] != CANARY) {
      r.overrun = true;
    }
  }
  return r;
}

// RAII handle for tests.
class handle {
public:
  explicit handle(uint32_t flags = 0)
      : cd_(mod().open_attr(static_cast<int32_t>(flags), nullptr)) {}
  ~handle() {
    if (cd_ != ICV_BAD_HANDLE) {
      mod().close(cd_);
    }
  }
  handle(const handle &) = delete;
  handle &operator=(const handle &) = delete;
  icv_state *get() const { return cd_; }
  call_result convert(const bytes &in, size_t room = 4096) const {
    return convert_once(cd_, in, room);
  }
  void reset() const { mod().iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
  icv_state *cd_;
};

} // namespace icv_test

#endif
