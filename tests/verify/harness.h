// Runs a call schedule (stream calls with their pieces and rooms, resets and
// control requests) on a loaded module and on the model side by side, and
// reports the first call where they disagree, with a small reproducer.
#ifndef ICV_VERIFY_HARNESS_H
#define ICV_VERIFY_HARNESS_H

#include "icv_bytes.h"
#include "icv_loaded_module.h"
#include "icv_scale.h"
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace icv_verify {

using icv_model::bytes;
using icv_model::FAIL;
using icv_test::CANARY;
using icv_test::cases;
using icv_test::module_api;
using icv_test::put_utf32;
using icv_test::rng;
using icv_test::seed;
using icv_test::seeded_cases;
using icv_test::sweep_fraction;

// Groups are counted from `p`, not from an aligned position in the text, so bytes 00 00 FE FF 00
// 41 come out as "0000FEFF 0041". A length of 0 gives an empty string without reading `p`.
inline std::string hex_string(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0 && i % 4 == 0) {
      s += ' ';
    }
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0xF];
  }
  return s;
}

inline std::string hex_string(const bytes &b) {
  return hex_string(b.data(), b.size());
}

// The two resets are separate kinds because they reach the module by different null pointers, and
// run_case expects the same effect from both.
enum class op_kind : uint8_t {
  convert,     // a stream call with the next `piece` bytes and `room`
  reset,       // a call with a null input-position address
  reset_inner, // a call whose *inbuf is null, other pointers valid
  control,     // a control request
};

struct op {
  op_kind kind = op_kind::convert;
  // A piece longer than the text that is left is cut to what is left, so a schedule stays runnable
  // after minimize has removed text.
  size_t piece = 0; // SIZE_MAX: the rest of the text
  size_t room = 0;  // AMPLE_ROOM: room for whatever the rest can become
  int32_t request = 0;
  int32_t arg = 0;
  // Where the piece and the output start past a 64-byte boundary, so that
  // block paths meet every alignment.
  uint8_t in_offset = 0;
  uint8_t out_offset = 0;
};

// A sentinel, not a size: run_case has to test for it before doing arithmetic or allocating with a
// room.
constexpr size_t AMPLE_ROOM = SIZE_MAX;

struct schedule_case {
  uint32_t flags = 0;
  // run_case starts the model from `flags` either way, while the plain open has no argument to
  // carry them. A nonzero value would therefore set the handle and the model apart from the start.
  bool plain_open = false; // open with _icv_open (flags must be 0)
  bytes text;
  std::vector<op> ops;
};

// `upto` is inclusive: the call at that index is the last one listed, and later calls are left
// out. The text is appended to the string directly because it can be far longer than `line`.
inline std::string describe(const schedule_case &c, size_t upto) {
  std::string s;
  char line[160];
  std::snprintf(line, sizeof line, "flags 0x%08X%s, text %zu bytes:\n  ",
                static_cast<unsigned>(c.flags),
                c.plain_open ? " (_icv_open)" : "", c.text.size());
  s += line;
  s += hex_string(c.text);
  s += "\nschedule:\n";
  for (size_t i = 0; i < c.ops.size() && i <= upto; ++i) {
    const op &o = c.ops[i];
    switch (o.kind) {
    case op_kind::convert:
      // A convert line is built in parts in the same buffer, so each part has to be appended
      // before the next overwrites it. The last part is left for the append after the switch,
      // which the other kinds share.
      std::snprintf(line, sizeof line, "  %zu: convert piece ", i);
      s += line;
      if (o.piece == SIZE_MAX) {
        s += "(the rest)";
      } else {
        s += std::to_string(o.piece);
      }
      if (o.room == AMPLE_ROOM) {
        std::snprintf(line, sizeof line, ", ample room");
      } else {
        std::snprintf(line, sizeof line, ", room %zu", o.room);
      }
      s += line;
      // The offsets are shown as run_case applies them, modulo 64: a stored 70 prints as +6.
      std::snprintf(line, sizeof line, ", input at +%u, output at +%u\n",
                    o.in_offset % 64u, o.out_offset % 64u);
      break;
    case op_kind::reset:
      std::snprintf(line, sizeof line, "  %zu: reset (inbuf null)\n", i);
      break;
    case op_kind::reset_inner:
      std::snprintf(line, sizeof line, "  %zu: reset (*inbuf null)\n", i);
      break;
    case op_kind::control:
      std::snprintf(line, sizeof line, "  %zu: control %d arg %d (0x%08X)\n", i,
                    o.request, o.arg, static_cast<unsigned>(o.arg));
      break;
    }
    s += line;
  }
  return s;
}

// `op_index` has a meaning only when `ok` is false, and it stays 0 when the handle could not be
// opened.
struct verdict {
  bool ok = true;
  size_t op_index = 0; // the call that disagreed
  std::string what;    // how it disagreed
};

constexpr size_t CANARY_BYTES = 16;

// Runs `c` on `m` and on the model; stops at the first disagreement.
inline verdict run_case(const module_api &m, const schedule_case &c) {
  // The model gets the same flags and default byte order as the module, since the handle fields
  // are compared with its state after each call.
  verdict v;
  icv_model::state model;
  model.flags = c.flags;
  model.default_little_endian = m.little_endian;
  icv_state *h = c.plain_open
                     ? m.open()
                     : m.open_attr(static_cast<int32_t>(c.flags), nullptr);
  // This is the one early return. There is no handle to close yet, whereas later failures leave
  // through the close at the end.
  if (h == ICV_BAD_HANDLE || h == nullptr) {
    v.ok = false;
    v.what = "open failed";
    return v;
  }
  // Recording a mismatch does not leave the current step; the loop condition ends the run
  // afterwards. If several reset checks fail, the last message is the one kept.
  auto mismatch = [&](size_t i, std::string what) {
    v.ok = false;
    v.op_index = i;
    v.what = std::move(what);
  };
  char msg[256];
  // Offset in the text of the next piece. Stream calls alone move it; resets and control requests
  // leave it where it is.
  size_t pos = 0;
  for (size_t i = 0; i < c.ops.size() && v.ok; ++i) {
    const op &o = c.ops[i];
    if (o.kind == op_kind::control) {
      // Each side gets its own copy of the argument, because a request may write its answer
      // through the pointer and those answers are compared too.
      int32_t arg_m = o.arg;
      int32_t arg_r = o.arg;
      errno = 0;
      const int32_t rm = m.iconvctl(h, o.request, &arg_m);
      const int em = errno;
      errno = 0;
      const int32_t rr = icv_model::iconvctl(model, o.request, &arg_r);
      const int er = errno;
      // A request touches the flags word alone, never the input state.
      if (rm != rr || (rr != 0 && em != er) || arg_m != arg_r ||
          h->flags != model.flags || h->bom_examined != model.bom_examined ||
          h->little_endian != model.little_endian) {
        std::snprintf(msg, sizeof msg,
                      "control: module %d errno %d arg %d flags 0x%X, model "
                      "%d errno %d arg %d flags 0x%X",
                      rm, em, arg_m, h->flags, rr, er, arg_r, model.flags);
        mismatch(i, msg);
      }
      continue;
    }
    if (o.kind == op_kind::reset || o.kind == op_kind::reset_inner) {
      size_t r;
      if (o.kind == op_kind::reset) {
        r = m.iconv(h, nullptr, nullptr, nullptr, nullptr);
      } else {
        // Recognizable values stand behind the other pointers, so a reset that changes a count,
        // moves a position or stores a nonzero byte is noticed.
        char *null_in = nullptr;
        size_t inleft = 77;
        char outbyte = 0;
        char *outp = &outbyte;
        size_t outleft = 1;
        r = m.iconv(h, &null_in, &inleft, &outp, &outleft);
        if (null_in != nullptr || inleft != 77 || outp != &outbyte ||
            outleft != 1 || outbyte != 0) {
          mismatch(i, "reset touched the caller's values");
        }
      }
      icv_model::reset(model);
      if (r != 0) {
        mismatch(i, "reset did not return 0");
      }
      // The two input-state fields are checked against zero rather than against the model, so
      // `little_endian` must be 0 after a reset even on a module whose default order is
      // little-endian. The flags have to match the model's, which carries earlier control
      // requests.
      if (h->bom_examined != 0 || h->little_endian != 0 ||
          h->flags != model.flags) {
        mismatch(i, "reset left the handle state wrong");
      }
      continue;
    }

    // A stream call over an exact-size copy of the piece, so that a read
    // past it is caught by the address sanitizer.
    const size_t piece = std::min(o.piece, c.text.size() - pos);
    // Hex escapes can turn one four-byte value into 48 bytes, hence 12 output bytes for each input
    // byte, plus some slack. A piece of 8 bytes gets 8 * 12 + 64 = 160.
    const size_t room = o.room == AMPLE_ROOM ? piece * 12 + 64 : o.room;
    const size_t in_off = o.in_offset % 64u;
    const size_t out_off = o.out_offset % 64u;
    // The allocation ends exactly where the piece ends. An empty piece gets one spare byte, so
    // that `in` still points into real storage.
    std::unique_ptr<unsigned char[]> in_buf(
        new unsigned char[in_off + piece + (piece == 0)]);
    unsigned char *in = in_buf.get() + in_off;
    if (piece != 0) {
      std::memcpy(in, c.text.data() + pos, piece);
    }
    // Canaries fill the bytes before the output as well as the room and the tail. With an offset
    // of 5 and a room of 10 the buffer has 31 bytes: 0 to 4 in front, 5 to 14 for output, 15 to 30
    // behind.
    std::vector<unsigned char> out_buf(out_off + room + CANARY_BYTES, CANARY);
    unsigned char *out = out_buf.data() + out_off;
    char *inp = reinterpret_cast<char *>(in);
    size_t inleft = piece;
    char *outp = reinterpret_cast<char *>(out);
    size_t outleft = room;
    errno = 0;
    const size_t rm = m.iconv(h, &inp, &inleft, &outp, &outleft);
    // errno counts only after a failure; a successful call may leave any value there, so it is
    // taken as 0.
    const int em = rm == FAIL ? errno : 0;
    // The model reads the original text at the same offset, not the copy handed to the module, so
    // a module that altered its input could not mislead it.
    const icv_model::outcome want =
        icv_model::convert(model, c.text.data() + pos, piece, room);

    // These differences are unsigned and wrap to huge values if a count grew. That case is tested
    // first, and the positions are compared only when both counts are in range.
    const size_t consumed = piece - inleft;
    const size_t written = room - outleft;
    std::string what;
    if (inleft > piece || outleft > room) {
      what += " counts grew;";
    } else {
      if (reinterpret_cast<unsigned char *>(inp) != in + consumed) {
        what += " input position disagrees with its count;";
      }
      if (reinterpret_cast<unsigned char *>(outp) != out + written) {
        what += " output position disagrees with its count;";
      }
    }
    // Bytes inside the room but past the reported output must also be untouched. The min keeps a
    // wrapped `written` from stretching the skipped range over the tail.
    for (size_t k = 0; k < out_buf.size(); ++k) {
      if (k >= out_off && k < out_off + std::min(written, room)) {
        continue;
      }
      if (out_buf[k] != CANARY) {
        what += " wrote past the stored output position;";
        break;
      }
    }
    if (rm != want.result || em != want.err) {
      std::snprintf(msg, sizeof msg,
                    " result %lld errno %d, model %lld errno %d;",
                    static_cast<long long>(rm), em,
                    static_cast<long long>(want.result), want.err);
      what += msg;
    }
    if (consumed != want.consumed) {
      std::snprintf(msg, sizeof msg, " consumed %zu, model %zu;", consumed,
                    want.consumed);
      what += msg;
    }
    // The sizes are compared first because std::equal reads `want.out.size()` bytes at `out`;
    // equal sizes and `written <= room` keep that read inside the room.
    if (written != want.out.size() ||
        (written <= room &&
         !std::equal(want.out.begin(), want.out.end(), out))) {
      what += " output ";
      what += hex_string(out, std::min(written, room));
      what += ", model ";
      what += hex_string(want.out);
      what += ";";
    }
    if (h->flags != model.flags || h->bom_examined != model.bom_examined ||
        h->little_endian != model.little_endian) {
      std::snprintf(msg, sizeof msg, " handle (%X,%u,%u), model (%X,%u,%u);",
                    h->flags, h->bom_examined, h->little_endian, model.flags,
                    model.bom_examined, model.little_endian);
      what += msg;
    }
    // All differences of one call are gathered before reporting, so a single message shows whether
    // result, counts, output and handle went wrong together.
    if (!what.empty()) {
      std::snprintf(msg, sizeof msg, "call at text offset %zu:", pos);
      mismatch(i, msg + what);
      break;
    }
    // Input left unconsumed, such as a cut-short character or a rest that found no room, is
    // offered again at the start of the next piece.
    pos += want.consumed;
    if (want.err == EILSEQ) {
      // If the second value of a 12-byte piece at offset 0 is illegal, 4 bytes are consumed and
      // the next piece starts at 8. This relies on EILSEQ being reported for whole four-byte
      // units, since `pos` must not pass the end of the text.
      pos += 4; // the host skips the illegal character and goes on
    }
  }
  m.close(h);
  return v;
}

// Shrinks a failing case: drops the calls after the failing one, then each
// call and each stretch of text that the failure does not need.
inline schedule_case minimize(const module_api &m, schedule_case c) {
  // A candidate is kept if it fails in whatever way, so the minimized case may disagree
  // differently from the one it came from.
  verdict v = run_case(m, c);
  if (v.ok) {
    return c;
  }
  c.ops.resize(v.op_index + 1);
  // Both passes draw on this budget, one unit for each candidate run, which bounds the time spent
  // on a long text or schedule.
  int budget = 3000;
  // The last call is never dropped. After a successful removal `i` stays put, because the next
  // call has moved into its place.
  for (size_t i = 0; i + 1 < c.ops.size() && budget > 0;) {
    schedule_case t = c;
    t.ops.erase(t.ops.begin() + static_cast<long>(i));
    --budget;
    if (!run_case(m, t).ok) {
      c = std::move(t);
    } else {
      ++i;
    }
  }
  // Large stretches go first to shorten long texts cheaply; single bytes come last, so the text
  // may end up with a length that is not a multiple of four. A 10-byte text that needs all its
  // bytes is tried in fours at 0 and 4, then byte by byte.
  for (size_t chunk : {256u, 64u, 16u, 4u, 1u}) {
    for (size_t at = 0; at + chunk <= c.text.size() && budget > 0;) {
      schedule_case t = c;
      t.text.erase(t.text.begin() + static_cast<long>(at),
                   t.text.begin() + static_cast<long>(at + chunk));
      --budget;
      if (!run_case(m, t).ok) {
        c = std::move(t);
      } else {
        at += chunk;
      }
    }
  }
  return c;
}

// The report of a failing case: what disagreed, then the minimized case.
inline std::string report(const module_api &m, const schedule_case &c) {
  const verdict first = run_case(m, c);
  if (first.ok) {
    return "";
  }
  const schedule_case small = minimize(m, c);
  // The small case is run again because its failing call can come earlier than the original one,
  // and the schedule is printed only up to that call.
  const verdict v = run_case(m, small);
  std::string s = m.path + ": " + first.what + "\nminimal reproducer (" +
                  v.what + "):\n" + describe(small, v.op_index);
  return s;
}

// --- one-shot conversion and the restore helpers ---------------------------

// One one-shot call: through _icv_iconvstr when `nullwidth` is 0, else
// through _icv_ciconvstr with that width. Returns "" when the module and
// the model agree, else how they differ.
// The input starts `offset` bytes past a 64-byte boundary (0 to 63).
inline std::string check_oneshot(const module_api &m, const bytes &text,
                                 size_t room, int32_t flags, int32_t nullwidth,
                                 size_t offset = 0) {
  offset %= 64;
  std::unique_ptr<unsigned char[]> in(
      new unsigned char[offset + text.size() + text.empty()]);
  if (!text.empty()) {
    std::memcpy(in.get() + offset, text.data(), text.size());
  }
  // A room of SIZE_MAX tells the module to mind only its own output, which
  // never exceeds twelve times the input.
  const size_t buffer = room == SIZE_MAX ? text.size() * 12 + 8 : room;
  std::vector<unsigned char> out(buffer + CANARY_BYTES, CANARY);
  size_t inbytes = text.size();
  size_t outbytes = room;
  errno = 0;
  const char *instr = reinterpret_cast<const char *>(in.get() + offset);
  char *outstr = reinterpret_cast<char *>(out.data());
  const size_t r =
      nullwidth == 0
          ? m.iconvstr(instr, &inbytes, outstr, &outbytes, flags)
          : m.ciconvstr(instr, &inbytes, outstr, &outbytes, flags, nullwidth);
  const int e = r == FAIL ? errno : 0;
  const icv_model::oneshot_outcome want =
      icv_model::ciconvstr(text.data(), text.size(), room, flags,
                           nullwidth == 0 ? 4 : nullwidth, m.little_endian);
  std::string what;
  char msg[200];
  if (r != want.result || e != want.err || inbytes != want.inbytes ||
      outbytes != want.outbytes) {
    std::snprintf(msg, sizeof msg,
                  " result %lld errno %d inbytes %zu outbytes %zu, model %lld "
                  "errno %d inbytes %zu outbytes %zu;",
                  static_cast<long long>(r), e, inbytes, outbytes,
                  static_cast<long long>(want.result), want.err, want.inbytes,
                  want.outbytes);
    what += msg;
  }
  const size_t written = outbytes <= room ? room - outbytes : 0;
  if (written != want.out.size() ||
      !std::equal(want.out.begin(), want.out.end(), out.begin())) {
    what += " output " + hex_string(out.data(), written) + ", model " +
            hex_string(want.out) + ";";
  }
  for (size_t k = written; k < out.size(); ++k) {
    if (out[k] != CANARY) {
      what += " wrote past the output it reports;";
      break;
    }
  }
  if (!what.empty()) {
    std::snprintf(msg, sizeof msg,
                  "%s flags 0x%X width %d room %zu input at +%zu: ",
                  nullwidth == 0 ? "_icv_iconvstr" : "_icv_ciconvstr",
                  static_cast<unsigned>(flags), nullwidth, room, offset);
    what = msg + hex_string(text) + ":" + what;
  }
  return what;
}

// Readers of `W`-byte characters for the restore helper.
template <int W>
int32_t test_getc(int32_t byteorder, const unsigned char **inptr, size_t inleft,
                  uint32_t *unit1, uint32_t *unit2) {
  // The callback type has no width parameter, so the width is fixed by the template and each
  // instance is an ordinary function. Module and model are given the same reader, which leaves the
  // restore logic as the thing compared.
  return icv_model::read_char(W, byteorder, *inptr, inleft, unit1, unit2);
}

// The width is chosen apart from the unit size passed to the helper, so invalid unit sizes such as
// -1 or 5 can be tried with a working reader. Widths other than 1 to 3 get the four-byte one.
inline icv_getc_fn reader_of_width(int width) {
  switch (width) {
  case 1:
    return test_getc<1>;
  case 2:
    return test_getc<2>;
  case 3:
    return test_getc<3>;
  default:
    return test_getc<4>;
  }
}

// One _icv_ucs_restore_hex call (reader of `reader_width` bytes) or, when
// `unitsize` is 0, one _icv_restore_hex call, on the module and the model.
inline std::string check_restore(const module_api &m, const bytes &text,
                                 size_t outleft, int32_t unitsize,
                                 int reader_width, int32_t byteorder) {
  std::unique_ptr<unsigned char[]> in(
      new unsigned char[text.size() + text.empty()]);
  if (!text.empty()) {
    std::memcpy(in.get(), text.data(), text.size());
  }
  // The helpers may store one byte at most; the second byte is a guard that must keep its canary
  // even when `outleft` is 2.
  unsigned char out_m[2] = {CANARY, CANARY};
  unsigned char out_r[2] = {CANARY, CANARY};
  const unsigned char *in_m = in.get();
  const unsigned char *in_r = in.get();
  unsigned char *op_m = out_m;
  unsigned char *op_r = out_r;
  const icv_getc_fn getc = reader_of_width(reader_width);
  errno = 0;
  const int32_t rm = unitsize == 0
                         ? m.restore_hex(&in_m, text.size(), &op_m, outleft)
                         : m.ucs_restore_hex(getc, &in_m, text.size(), &op_m,
                                             outleft, unitsize, byteorder);
  // Here -1 marks failure, and errno is compared for that result alone.
  const int em = rm == -1 ? errno : 0;
  errno = 0;
  const int32_t rr =
      unitsize == 0
          ? icv_model::restore_hex(&in_r, text.size(), &op_r, outleft)
          : icv_model::ucs_restore_hex(getc, &in_r, text.size(), &op_r, outleft,
                                       unitsize, byteorder);
  const int er = rr == -1 ? errno : 0;
  // Output positions are compared as distances from their own buffers, since the two sides write
  // to different arrays. Both arrays start with the same canary, so the first bytes also agree
  // when neither side stores anything.
  if (rm == rr && em == er && in_m - in.get() == in_r - in.get() &&
      op_m - out_m == op_r - out_r && out_m[0] == out_r[0] &&
      out_m[1] == CANARY) {
    return "";
  }
  char msg[240];
  std::snprintf(msg, sizeof msg,
                "%s unitsize %d reader %d order %d outleft %zu: module %d "
                "errno %d in+%td out+%td byte %02X, model %d errno %d in+%td "
                "out+%td byte %02X; input ",
                unitsize == 0 ? "_icv_restore_hex" : "_icv_ucs_restore_hex",
                unitsize, reader_width, byteorder, outleft, rm, em,
                in_m - in.get(), op_m - out_m, out_m[0], rr, er,
                in_r - in.get(), op_r - out_r, out_r[0]);
  return msg + hex_string(text);
}

} // namespace icv_verify

#endif
