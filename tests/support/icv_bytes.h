// Byte strings for tests: hex notation, and the one UTF-32 encoder every
// test, fuzz target and benchmark builds its input texts with.
#ifndef ICV_TEST_BYTES_H
#define ICV_TEST_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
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

// The four bytes of the 32-bit value `v` at `p`: most significant first, or
// least significant first when `le`.
inline void store_utf32(unsigned char *p, uint32_t v, bool le = false) {
  for (int i = 0; i < 4; ++i) {
    const int shift = le ? 8 * i : 24 - 8 * i;
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

// Appends the 32-bit value `v` in the given byte order.
inline void put_utf32(bytes &out, uint32_t v, bool le = false) {
  const size_t at = out.size();
  out.resize(at + 4);
  store_utf32(out.data() + at, v, le);
}

// Values as UTF-32: big-endian, or little-endian when `le`.
inline bytes utf32(const std::vector<uint32_t> &values, bool le = false) {
  bytes out;
  for (uint32_t v : values) {
    put_utf32(out, v, le);
  }
  return out;
}

// ASCII text as UTF-32: big-endian, or little-endian when `le`.
inline bytes utf32(std::string_view text, bool le = false) {
  bytes out;
  for (char c : text) {
    put_utf32(out, static_cast<unsigned char>(c), le);
  }
  return out;
}

inline bytes utf32(const char *text, bool le = false) {
  return utf32(std::string_view(text), le);
}

// `b` with the bytes of each whole four-byte unit reversed: UTF-32 in the
// other byte order. A tail shorter than a unit stays as it is.
inline bytes reverse_units(bytes b) {
  for (size_t at = 0; at + 4 <= b.size(); at += 4) {
    std::swap(b[at], b[at + 3]);
    std::swap(b[at + 1], b[at + 2]);
  }
  return b;
}

// ASCII text as UTF-16BE.
inline bytes utf16(std::string_view text) {
  bytes out;
  for (char c : text) {
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(c));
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

} // namespace icv_test

#endif
