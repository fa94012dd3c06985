// Random texts, flags and call schedules for the differential tests,
// deterministic by seed. Texts mix long runs of plain characters (longer
// than any block of a fast path) with odd characters at random places:
// BMP and supplementary characters, every kind of illegal value, byte-order
// marks, valid and broken hex escapes, and cut-short tails. They are made
// as the big-endian module reads them; in_order_of gives them to the
// little-endian one mirrored, so that they mean the same to both.
#ifndef ICV_VERIFY_TEXTGEN_H
#define ICV_VERIFY_TEXTGEN_H

#include "harness.h"
#include "icv_bytes.h"
#include "icv_random.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace icv_verify {

// `text`, made as the big-endian module reads it, as the module `m` reads
// it: each whole four-byte unit reversed when m's default order is
// little-endian (a mark that agrees with the default order stays one that
// agrees, one that switches stays one that switches).
inline bytes in_order_of(const module_api &m, bytes text) {
  return m.little_endian ? icv_test::reverse_units(std::move(text)) : text;
}

inline uint32_t plain_char(rng &r) {
  if (r.percent(85)) {
    return r.range(0x20, 0x7E);
  }
  return r.range(0xA0, 0x7FF);
}

inline uint32_t illegal_value(rng &r) {
  switch (r.below(9)) {
  case 0:
    return r.range(0xD800, 0xDBFF);
  case 1:
    return r.range(0xDC00, 0xDFFF);
  case 2:
    return 0xFFFE;
  case 3:
    return 0xFFFF;
  case 4:
    return r.range(0x110000, 0x11FFFF);
  case 5:
    return 0xFFFFFFFFu;
  case 6:
    return 0xFFFE0000u; // a little-endian mark read big-endian
  case 7:
    return 0x80000000u | r.below(0x7FFFFFFF);
  default:
    return r.range(0x110000, 0xFFFFFFFEu);
  }
}

inline uint32_t odd_char(rng &r) {
  switch (r.below(10)) {
  case 0:
  case 1:
    return illegal_value(r);
  case 2:
    return r.range(0x10000, 0x10FFFF);
  case 3:
    return r.pick({0x10000u, 0x10FFFFu, 0x1F600u, 0xFFFDu, 0xFDD0u, 0xE000u,
                   0xD7FFu, 0x1FFFEu});
  case 4:
    return r.range(0x800, 0xD7FF);
  case 5:
    return r.pick({0u, 0xFEFFu, uint32_t{'I'}, uint32_t{'N'}, 0x7Fu, 0x80u,
                   0xFFu, 0x100u});
  case 6:
    return r.range(0xE000, 0xFFFD);
  default:
    return r.range(0, 0xFF);
  }
}

// A character that stands where a hex digit of an escape goes.
inline uint32_t digit_char(rng &r) {
  if (r.percent(70)) {
    return static_cast<unsigned char>(r.pick("0123456789ABCDEFabcdef"));
  }
  return r.pick({uint32_t{'G'}, uint32_t{'g'}, uint32_t{' '}, 0x141u, 0x130u,
                 0x166u, 0x10041u, 0x110041u, 0xD841u, 0xFF41u, 0xFFFFu, 0x2Fu,
                 0x3Au, 0x40u, 0x47u, 0x60u});
}

// An escape, valid or broken: marker, digits, or less.
inline void put_escape(bytes &out, rng &r, bool le) {
  const char *marker = r.percent(50) ? "IL--" : "NI--";
  size_t marker_chars = 4;
  if (r.percent(10)) {
    marker_chars = r.range(1, 3); // a marker cut short
  }
  for (size_t i = 0; i < marker_chars; ++i) {
    uint32_t ch = static_cast<unsigned char>(marker[i]);
    if (r.percent(3)) {
      ch = r.pick({uint32_t{'x'}, uint32_t{'l'}, 0x149u, 0x10049u});
    }
    put_utf32(out, ch, le);
  }
  const uint32_t digits = r.percent(85) ? 2 : r.below(2);
  for (uint32_t i = 0; i < digits; ++i) {
    put_utf32(out, digit_char(r), le);
  }
}

// A random text of about `chars` characters.
inline bytes random_text(rng &r, size_t chars) {
  bytes out;
  bool le = false;
  switch (r.below(10)) {
  case 0:
  case 1:
  case 2:
    put_utf32(out, 0x0000FEFF, false);
    break;
  case 3:
  case 4:
  case 5:
    put_utf32(out, 0x0000FEFF, true);
    le = true;
    break;
  default:
    break;
  }
  const bool mixed_order = r.percent(5);
  while (out.size() / 4 < chars) {
    const bool order = mixed_order && r.percent(30) ? !le : le;
    switch (r.below(12)) {
    case 0:
    case 1:
    case 2:
    case 3: {
      // A long run of plain characters with an odd one at a random place.
      const uint32_t run = r.range(65, 400);
      const uint32_t odd_at = r.percent(80) ? r.below(run) : run;
      for (uint32_t i = 0; i < run; ++i) {
        put_utf32(out, i == odd_at ? odd_char(r) : plain_char(r), order);
      }
      break;
    }
    case 4:
      for (uint32_t i = r.range(1, 40); i > 0; --i) {
        put_utf32(out, r.range(0x4E00, 0x9FFF), order);
      }
      break;
    case 5:
      for (uint32_t i = r.range(1, 20); i > 0; --i) {
        put_utf32(out, r.range(0x10000, 0x10FFFF), order);
      }
      break;
    case 6:
    case 7:
      put_utf32(out, odd_char(r), order);
      break;
    case 8:
      put_utf32(out, illegal_value(r), order);
      break;
    case 9:
    case 10:
      put_escape(out, r, order);
      break;
    default:
      // A byte-order mark inside the text, in either order.
      put_utf32(out, 0x0000FEFF, r.percent(50) ? order : !order);
      break;
    }
  }
  if (r.percent(10)) {
    // The very text ends in an escape so cut-short escapes meet the end.
    put_escape(out, r, le);
  }
  if (r.percent(20)) {
    for (uint32_t i = r.range(1, 3); i > 0; --i) {
      out.push_back(static_cast<unsigned char>(r.below(256)));
    }
  }
  return out;
}

// A short text that is mostly odd: small pieces then meet every path.
inline bytes short_text(rng &r) {
  bytes out;
  const bool le = r.percent(30);
  if (r.percent(50)) {
    put_utf32(out, 0x0000FEFF, le);
  }
  for (uint32_t i = r.range(0, 12); i > 0; --i) {
    if (r.percent(40)) {
      put_escape(out, r, le);
    } else {
      put_utf32(out, odd_char(r), le);
    }
  }
  for (uint32_t i = r.below(4); i > 0; --i) {
    out.push_back(static_cast<unsigned char>(r.below(256)));
  }
  return out;
}

inline uint32_t random_flags(rng &r) {
  static const uint32_t table[] = {
      ICV_FLAG_IGNORE_NULL,
      ICV_FLAG_REPLACE_INVALID,
      ICV_FLAG_ILLEGAL_DISCARD,
      ICV_FLAG_ILLEGAL_REPLACE_HEX,
      ICV_FLAG_ILLEGAL_RESTORE_HEX,
      ICV_FLAG_NONIDENTICAL_DISCARD,
      ICV_FLAG_NONIDENTICAL_REPLACE_HEX,
      ICV_FLAG_NONIDENTICAL_RESTORE_HEX,
      ICV_FLAG_TRANSLITERATE,
  };
  uint32_t f = 0;
  for (uint32_t bit : table) {
    if (r.percent(30)) {
      f |= bit;
    }
  }
  if (r.percent(15)) {
    // Bits outside the table: stored, reported, and otherwise inert.
    f |= r.pick({0x4u, 0x8u, 0x80u, 0x8000u, 0x10000u, 0x80000000u,
                 static_cast<uint32_t>(r.next()) & 0xFFFF80FCu});
  }
  return f;
}

inline size_t random_room(rng &r) {
  switch (r.below(8)) {
  case 0:
    return r.pick({size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4},
                   size_t{5}, size_t{47}, size_t{48}, size_t{49}});
  case 1:
  case 2:
    return r.below(100);
  case 3:
  case 4:
    return r.below(1200);
  case 5:
    return r.below(6000);
  default:
    return AMPLE_ROOM;
  }
}

inline size_t random_piece(rng &r) {
  switch (r.below(8)) {
  case 0:
    return r.pick({size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4},
                   size_t{5}, size_t{7}, size_t{8}, size_t{20}, size_t{23},
                   size_t{24}, size_t{25}});
  case 1:
  case 2:
    return r.below(120);
  case 3:
  case 4:
    return r.below(2400);
  default:
    return SIZE_MAX; // the rest of the text
  }
}

inline op random_control(rng &r) {
  op o;
  o.kind = op_kind::control;
  o.request = r.percent(90) ? static_cast<int32_t>(r.range(1, 7))
                            : r.pick({0, 8, -1, 9, INT32_MIN, 0x10001});
  switch (r.below(5)) {
  case 0:
    o.arg = r.pick({0, 1, -1, 2});
    break;
  case 1:
    o.arg = static_cast<int32_t>(r.next());
    break;
  default:
    o.arg = static_cast<int32_t>(random_flags(r));
    break;
  }
  return o;
}

// A random case: text, flags and a schedule that ends by offering the rest
// of the text with ample room.
inline schedule_case random_case(rng &r) {
  schedule_case c;
  c.text = r.percent(25) ? short_text(r) : random_text(r, r.range(1, 1500));
  c.flags = random_flags(r);
  if (r.percent(5)) {
    c.flags = 0;
    c.plain_open = true;
  }
  const uint32_t calls = r.range(1, 30);
  for (uint32_t i = 0; i < calls; ++i) {
    const uint32_t k = r.below(100);
    if (k < 6) {
      op o;
      o.kind = r.percent(70) ? op_kind::reset : op_kind::reset_inner;
      c.ops.push_back(o);
    } else if (k < 18) {
      c.ops.push_back(random_control(r));
    } else {
      op o;
      o.piece = random_piece(r);
      o.room = random_room(r);
      if (r.percent(50)) {
        o.in_offset = static_cast<uint8_t>(r.below(64));
        o.out_offset = static_cast<uint8_t>(r.below(64));
      }
      c.ops.push_back(o);
    }
  }
  for (int i = 0; i < 3; ++i) {
    op o;
    o.piece = SIZE_MAX;
    o.room = AMPLE_ROOM;
    c.ops.push_back(o);
  }
  return c;
}

} // namespace icv_verify

#endif
