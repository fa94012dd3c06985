// One-shot conversion at every null-character width, through
// _icv_ciconvstr and (width 4) _icv_iconvstr, on every module file and on
// the model.

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  icv_fuzz::load_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  icv_fuzz::reader r(data, size);
  int32_t flags = static_cast<int32_t>(icv_fuzz::decode_flags(r));
  const uint8_t room_byte = r.byte();
  const uint8_t mode = r.byte();
  icv_model::bytes text = icv_fuzz::decode_text(r, mode & 0x3F);
  // Mode bit 6: nulls at a few places of the text.
  if ((mode & 0x40) != 0 && !text.empty()) {
    for (size_t at = room_byte % 7u; at < text.size(); at += 9 + at % 13) {
      text[at] = 0;
    }
  }
  if ((mode & 0x80) != 0) {
    flags = static_cast<int32_t>(static_cast<uint32_t>(flags) ^ 0xFFFF0000u);
  }
  const size_t room = room_byte < 200 ? room_byte : text.size() * 3 + 8;
  for (const icv_fuzz::module_api *m : icv_fuzz::module_files()) {
    for (int32_t width = 0; width <= 5; ++width) {
      const std::string what = icv_verify::check_oneshot(
          *m, text, room, flags, width, room_byte % 64u);
      if (!what.empty()) {
        icv_fuzz::fail(m->path + ": " + what);
      }
    }
  }
  return 0;
}
