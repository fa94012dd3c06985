#include "glibc_target.hpp"

#include <icv/icv.h>
#include <icv/text.h>

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace icvconv {

namespace {

constexpr std::size_t out_size = 64 * 1024;
const iconv_t no_cd = reinterpret_cast<iconv_t>(-1);

std::uint32_t unit_at(const char *p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0]) << 8 |
                                    static_cast<unsigned char>(p[1]));
}

// The character at p (n >= 2 bytes of UTF-16BE): its value and length; a
// surrogate that is not half of a pair stands for itself.
std::uint32_t character_at(const char *p, std::size_t n, std::size_t &len) {
  const std::uint32_t hi = unit_at(p);
  len = 2;
  if (hi - 0xD800u < 0x400u && n >= 4) {
    const std::uint32_t lo = unit_at(p + 2);
    if (lo - 0xDC00u < 0x400u) {
      len = 4;
      return 0x10000u + ((hi - 0xD800u) << 10) + (lo - 0xDC00u);
    }
  }
  return hi;
}

// True when name (glibc's suffixes aside) is UTF-8, which icvconv writes
// itself from the module's UTF-16BE: glibc's UTF-16BE to UTF-8 runs slower
// than its UTF-32BE to UTF-8, so going through it would make -t UTF-8 slower
// than "iconv -f UTF-32BE -t UTF-8".
bool own_utf8(const std::string &name) {
  const std::string base = name.substr(0, name.find("//"));
  return strcasecmp(base.c_str(), "UTF-8") == 0 ||
         strcasecmp(base.c_str(), "UTF8") == 0;
}

// True when glibc's iconv(3) converts UTF-16BE to name (which may carry
// glibc's suffixes, such as //TRANSLIT).
bool glibc_reaches(const std::string &name) {
  const iconv_t cd = ::iconv_open(name.c_str(), module_target);
  if (cd == no_cd) {
    return false;
  }
  ::iconv_close(cd);
  return true;
}

} // namespace

bool glibc_uses_bridge(const std::string &bridge, const std::string &from,
                       const std::string &to) {
  const iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == no_cd) {
    return false;
  }
  void *h = ::dlopen(bridge.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ::iconv_close(cd);
  if (h != nullptr) {
    ::dlclose(h);
  }
  return h != nullptr;
}

bool through_glibc(const icv::host::loader &ld, const options &o) {
  const auto direct = ld.resolve(o.from, o.to);
  if (direct || direct.error().code != icv::host::errc::not_found) {
    return false;
  }
  return ld.resolve(o.from, module_target) && glibc_reaches(o.to);
}

bool check_target_options(const options &o, bool via_glibc,
                          std::uint32_t flags) {
  if (o.translit && !via_glibc) {
    usage_error("transliteration (//TRANSLIT) is not offered: the modules "
                "convert every character as it is; use //IGNORE, -c, "
                "--replace or --hex-escape for the ones they cannot");
    return false;
  }
  if (via_glibc && (flags & (ICV_FLAG_ILLEGAL_RESTORE_HEX |
                             ICV_FLAG_NONIDENTICAL_RESTORE_HEX)) != 0) {
    // The restored bytes would land in the UTF-16BE that glibc reads as
    // text, not in the target's output.
    usage_error("restoring hex escapes writes their bytes into the modules' "
                "UTF-16BE, so it goes only with -t UTF-16BE, not with " +
                o.to + " (reached through glibc's iconv)");
    return false;
  }
  return true;
}

void report_not_in_target(const std::string &name, std::uint64_t offset,
                          std::uint32_t value, const std::string &target) {
  std::fprintf(stderr,
               "%s: %s: U+%04" PRIX32 " at byte %" PRIu64
               " cannot be written in %s (-c omits it; //TRANSLIT has glibc "
               "write a likeness)\n",
               program, icv::host::quoted(name).c_str(), value, offset,
               icv::host::quoted(target).c_str());
}

void list_glibc_targets() {
  // Names glibc spells in its own list; the first ones are those people
  // compare with most.
  static const char *const common[] = {
      "UTF-16LE",     "UTF-16",  "UTF-32",     "UTF-32BE",
      "UTF-32LE",     "UCS-2",   "ISO-8859-1", "ISO-8859-15",
      "WINDOWS-1252", "KOI8-R",  "SHIFT_JIS",  "EUC-JP",
      "ISO-2022-JP",  "GB18030", "BIG5",       "ASCII"};
  std::string found;
  for (const char *name : common) {
    if (glibc_reaches(name)) {
      found += std::string(found.empty() ? "" : " ") + name;
    }
  }
  std::printf("Other targets, from the modules' UTF-16BE: UTF-8 by icvconv "
              "itself; through glibc's iconv(3): %s, and every other name "
              "\"iconv -l\" lists that glibc converts UTF-16BE to\n",
              found.empty() ? "none" : found.c_str());
}

glibc_stage::~glibc_stage() {
  if (cd_ != no_cd) {
    ::iconv_close(cd_);
  }
}

bool glibc_stage::open(const std::string &name, bool skip,
                       icv::host::sink &next) {
  utf8_ = own_utf8(name);
  if (!utf8_ && (cd_ = ::iconv_open(name.c_str(), module_target)) == no_cd) {
    return false;
  }
  skip_ = skip;
  next_ = &next;
  out_ = std::make_unique<char[]>(out_size);
  return true;
}

bool glibc_stage::drain() {
  if (out_len_ > 0 &&
      !next_->write(std::as_bytes(std::span(out_.get(), out_len_)))) {
    return false;
  }
  out_len_ = 0;
  return true;
}

bool glibc_stage::write(std::span<const std::byte> bytes) {
  if (stopped_) {
    errno = EILSEQ;
    return false;
  }
  // The module writes whole characters, so a character is cut only where
  // a caller's writes cut one; its bytes are joined to the next write's.
  char joined[8];
  const std::string_view all(reinterpret_cast<const char *>(bytes.data()),
                             bytes.size());
  std::string_view pass[2] = {{}, all};
  std::size_t take = 0;
  if (carry_len_ > 0) {
    take = std::min(all.size(), sizeof joined - carry_len_);
    std::memcpy(joined, carry_, carry_len_);
    std::memcpy(joined + carry_len_, all.data(), take);
    pass[0] = std::string_view(joined, carry_len_ + take);
    pass[1] = all.substr(take);
    carry_len_ = 0;
  }
  for (std::size_t k = 0; k < 2; ++k) {
    std::size_t left = 0;
    if (!(utf8_ ? convert_utf8(pass[k], left) : convert_glibc(pass[k], left))) {
      return false;
    }
    if (left == 0) {
      continue;
    }
    if (k == 0 && !pass[1].empty()) {
      // The cut character goes on in the rest of the write, which then
      // starts at it.
      pass[1] = all.substr(take - left);
    } else {
      std::memcpy(carry_, pass[k].data() + pass[k].size() - left, left);
      carry_len_ = left;
    }
  }
  return true;
}

bool glibc_stage::refuse(const char *p, std::size_t n, std::size_t &len) {
  const std::uint32_t value = character_at(p, n, len);
  if (!skip_) {
    // What was converted before it is written first.
    if (!drain()) {
      return false;
    }
    stopped_ = unrepresentable{taken_, value};
    errno = EILSEQ;
    return false;
  }
  if (omitted_++ == 0) {
    first_omitted_ = taken_;
  }
  taken_ += len;
  return true;
}

bool glibc_stage::convert_glibc(std::string_view pass, std::size_t &cut) {
  char *in = const_cast<char *>(pass.data());
  std::size_t left = pass.size();
  while (left > 0) {
    char *out = out_.get() + out_len_;
    std::size_t room = out_size - out_len_;
    const char *const before = in;
    const std::size_t r = ::iconv(cd_, &in, &left, &out, &room);
    taken_ += static_cast<std::size_t>(in - before);
    out_len_ = out_size - room;
    if (r != static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno == E2BIG) {
      if (!drain()) {
        return false;
      }
    } else if (errno == EINVAL) {
      cut = left;
      return true;
    } else if (errno == EILSEQ) {
      std::size_t len = 0;
      if (!refuse(in, left, len)) {
        return false;
      }
      in += len;
      left -= len;
    } else {
      return false;
    }
  }
  cut = 0;
  return true;
}

bool glibc_stage::convert_utf8(std::string_view pass, std::size_t &cut) {
  const auto *p = reinterpret_cast<const unsigned char *>(pass.data());
  const std::size_t n = pass.size();
  std::size_t i = 0, counted = 0;
  // The output position is a local: stores through it could alias the
  // members, which the loop would then read again after every byte.
  auto *const base = reinterpret_cast<unsigned char *>(out_.get());
  unsigned char *o = base + out_len_;
  while (i + 2 <= n) {
    if (base + out_size - o < 4) {
      out_len_ = static_cast<std::size_t>(o - base);
      if (!drain()) {
        return false;
      }
      o = base;
    }
    const std::uint32_t u = static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (u < 0x80) {
      *o++ = static_cast<unsigned char>(u);
      i += 2;
    } else if (u < 0x800) {
      o[0] = static_cast<unsigned char>(0xC0 | u >> 6);
      o[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      o += 2;
      i += 2;
    } else if (u - 0xD800u >= 0x800u) {
      o[0] = static_cast<unsigned char>(0xE0 | u >> 12);
      o[1] = static_cast<unsigned char>(0x80 | (u >> 6 & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      o += 3;
      i += 2;
    } else if (u < 0xDC00 && i + 4 > n) {
      break; // a pair cut by the end of pass
    } else {
      const std::uint32_t lo =
          u < 0xDC00 ? static_cast<std::uint32_t>(p[i + 2] << 8 | p[i + 3]) : 0;
      if (lo - 0xDC00u >= 0x400u) {
        // A surrogate that is not half of a pair, which no module writes.
        out_len_ = static_cast<std::size_t>(o - base);
        taken_ += i - counted;
        std::size_t len = 0;
        if (!refuse(pass.data() + i, n - i, len)) {
          return false;
        }
        o = base + out_len_;
        i += len;
        counted = i;
        continue;
      }
      const std::uint32_t c = 0x10000u + ((u - 0xD800u) << 10) + (lo - 0xDC00u);
      o[0] = static_cast<unsigned char>(0xF0 | c >> 18);
      o[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
      o[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      o += 4;
      i += 4;
    }
  }
  out_len_ = static_cast<std::size_t>(o - base);
  taken_ += i - counted;
  cut = n - i;
  return true;
}

bool glibc_stage::finish() {
  while (!utf8_) {
    char *out = out_.get() + out_len_;
    std::size_t room = out_size - out_len_;
    const std::size_t r = ::iconv(cd_, nullptr, nullptr, &out, &room);
    out_len_ = out_size - room;
    if (r != static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno != E2BIG || !drain()) {
      return false;
    }
  }
  return drain();
}

void glibc_stage::restart() {
  if (!utf8_) {
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  out_len_ = 0;
  carry_len_ = 0;
  taken_ = 0;
  stopped_.reset();
  omitted_ = 0;
  first_omitted_ = 0;
}

std::uint64_t input_offset(icv::host::converter &conv, bool little_endian,
                           std::uint64_t base, std::span<const std::byte> in,
                           std::uint64_t rel) {
  const auto flags = conv.flags();
  auto again =
      icv::host::converter::open(conv.owner(), flags ? flags.value() : 0u);
  if (!again) {
    return base;
  }
  std::byte scratch[4096];
  if (base > 0) {
    // Past the start of the text: the text's own mark sets the handle to
    // its byte order and is removed, as at the start.
    const std::uint32_t v =
        little_endian ? ICV_MARK_LITTLE_ENDIAN : ICV_MARK_BIG_ENDIAN;
    const unsigned char mark[ICV_CHAR_BYTES] = {
        static_cast<unsigned char>(v >> 24),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v)};
    again->convert(std::as_bytes(std::span(mark)), scratch);
  }
  std::size_t pos = 0;
  std::uint64_t produced = 0;
  while (pos < in.size() && produced < rel) {
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(rel - produced, sizeof scratch));
    const auto s = again->convert(in.subspan(pos), std::span(scratch, room));
    pos += s.consumed;
    produced += s.written;
    if (s.error == std::errc::illegal_byte_sequence) {
      pos += ICV_CHAR_BYTES; // omitted: skipped as the feeder skipped it
    } else if (s.error && s.error != std::errc::argument_list_too_long) {
      break;
    } else if (!s.error && s.consumed == 0) {
      break;
    }
  }
  return base + std::min(pos, in.size());
}

} // namespace icvconv
