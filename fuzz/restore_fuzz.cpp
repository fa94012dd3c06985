// The two exported restore helpers, on every module file and on the model:
// _icv_ucs_restore_hex at every unit size with readers of every width in
// both byte orders, and _icv_restore_hex.

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  icv_fuzz::load_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  icv_fuzz::reader r(data, size);
  const uint8_t setup = r.byte();
  const size_t outleft = setup & 3u;
  const int32_t byteorder = (setup & 4u) != 0 ? 1 : 0;
  const bool expand = (setup & 8u) != 0;
  icv_model::bytes text;
  if (expand) {
    text = icv_fuzz::decode_text(r, static_cast<uint8_t>(1 | (byteorder << 2)));
  } else {
    text.assign(r.rest(), r.rest() + r.left());
  }
  for (const icv_fuzz::module_api *m : icv_fuzz::module_files()) {
    std::string what = icv_verify::check_restore(*m, text, outleft, 0, 1, 0);
    for (int32_t unit = -1; unit <= 5 && what.empty(); ++unit) {
      for (int width = 1; width <= 4 && what.empty(); ++width) {
        if (unit != 0) {
          what = icv_verify::check_restore(*m, text, outleft, unit, width,
                                           byteorder);
        }
      }
    }
    if (!what.empty()) {
      icv_fuzz::fail(m->path + ": " + what);
    }
  }
  return 0;
}
