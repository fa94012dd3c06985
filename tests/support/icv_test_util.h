// Byte helpers, the outcome record and a one-call driver for behaviour
// tests.
#ifndef ICV_TEST_UTIL_H
#define ICV_TEST_UTIL_H

#include "icv_bytes.h"
#include "icv_call_result.h"
#include "icv_test_module.h"

#include <cerrno>
#include <cstdint>

namespace icv_test {

// One call of the iconv-shaped function `fn` (icv_iconv's arguments after
// the handle) over `in` with `room` bytes of output room. The output buffer
// is larger than the room and filled with a canary, so writes past the
// stored position are seen.
template <typename Fn>
call_result call_once(Fn &&fn, const bytes &in, size_t room) {
  bytes buf(room + 64, CANARY);
  char *inp = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
  size_t inleft = in.size();
  char *outp = reinterpret_cast<char *>(buf.data());
  size_t outleft = room;
  errno = 0;
  call_result r;
  r.result = fn(&inp, &inleft, &outp, &outleft);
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

// One _icv_iconv call of the loaded module.
inline call_result convert_once(icv_state *cd, const bytes &in, size_t room) {
  return call_once(
      [cd](char **inbuf, size_t *inleft, char **outbuf, size_t *outleft) {
        return mod().iconv(cd, inbuf, inleft, outbuf, outleft);
      },
      in, room);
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
