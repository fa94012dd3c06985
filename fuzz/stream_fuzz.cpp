// Stream conversion: a call schedule (flags, pieces, rooms, resets, control
// requests) decoded from the input, run on every module file and on the
// model; after every call they must agree.

#include "fuzz_common.h"

namespace {

using icv_verify::op;
using icv_verify::op_kind;

// Small bytes give exact sizes; 128 to 249 give multiples of 24, so 130 yields 48 and 249 yields
// 2904. The top six values yield SIZE_MAX.
size_t decode_piece(uint8_t b) {
  if (b < 128) {
    return b;
  }
  if (b < 250) {
    return size_t{b - 128u} * 24;
  }
  return SIZE_MAX;
}

size_t decode_room(uint8_t b) {
  if (b < 128) {
    return b;
  }
  if (b < 250) {
    return size_t{b - 128u} * 48;
  }
  return icv_verify::AMPLE_ROOM;
}

// A multiple of 4 gives a small number from -2 to 61 (b = 12 gives 1); the other cases read
// further input from r.
int32_t decode_arg(icv_fuzz::reader &r, uint8_t b) {
  switch (b % 4) {
  case 0:
    return static_cast<int32_t>(b / 4) - 2;
  case 1:
    return static_cast<int32_t>(icv_fuzz::decode_flags(r));
  default:
    return static_cast<int32_t>(r.u32());
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  icv_fuzz::load_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  icv_fuzz::reader r(data, size);
  icv_verify::schedule_case c;
  c.flags = icv_fuzz::decode_flags(r);
  const uint8_t mode = r.byte();
  // Bit 0x40 counts only when the flags are zero; mode also goes to decode_text below.
  c.plain_open = c.flags == 0 && (mode & 0x40) != 0;
  const uint32_t calls = r.byte() % 24u;
  for (uint32_t i = 0; i < calls; ++i) {
    const uint8_t kind = r.byte();
    op o;
    // Of 16 residues, two reset, two send a control request and twelve keep the default kind with
    // a piece and room.
    if (kind % 16 == 0) {
      o.kind = op_kind::reset;
    } else if (kind % 16 == 1) {
      o.kind = op_kind::reset_inner;
    } else if (kind % 16 < 4) {
      o.kind = op_kind::control;
      // Requests range from -1 to 8.
      o.request = static_cast<int32_t>(r.byte() % 10u) - 1;
      o.arg = decode_arg(r, r.byte());
    } else {
      o.piece = decode_piece(r.byte());
      o.room = decode_room(r.byte());
      if (kind >= 0x80) {
        o.in_offset = r.byte();
        o.out_offset = r.byte();
      }
    }
    c.ops.push_back(o);
  }
  c.text = icv_fuzz::decode_text(r, mode);
  op last;
  last.piece = SIZE_MAX;
  last.room = icv_verify::AMPLE_ROOM;
  // Even a schedule of zero calls ends with these two maximum-size operations.
  c.ops.push_back(last);
  c.ops.push_back(last);
  for (const icv_fuzz::module_api *m : icv_fuzz::module_files()) {
    if (!icv_verify::run_case(*m, c).ok) {
      icv_fuzz::fail(icv_verify::report(*m, c));
    }
  }
  return 0;
}
