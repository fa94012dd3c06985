// Streams one input through a converter with fixed buffers.
#ifndef ICVCONV_STREAM_HPP
#define ICVCONV_STREAM_HPP

#include "glibc_target.hpp"

#include <icv/feeder.hpp>

#include <cstdint>
#include <optional>

namespace icvconv {

// Reports progress of one input: called after every read with the input
// bytes read so far (the meter decides how often to show it).
class progress_meter {
public:
  virtual ~progress_meter() = default;
  virtual void update(std::uint64_t done) = 0;
};

struct stream_outcome {
  icv::host::text_outcome text; // what became of the text read
  int read_error = 0; // errno of the read that failed and ended the text
                      // early (unless text.what says write_error)
  icv::host::byte_order_evidence evidence; // what the text showed of its
                                           // byte order
  // A character the glibc stage's target cannot represent stopped the text
  // (text.what says write_error): its byte offset in the text and value.
  struct unrepresentable {
    std::uint64_t offset = 0;
    std::uint32_t value = 0;
  };
  std::optional<unrepresentable> not_in_target;
};

// Converts everything readable from fd as a text of its own, read in fixed
// pieces through a feeder, so that the output does not depend on how the
// input arrives. Stops at the first illegal or cut-short character unless
// omit is set or the converter's flags handle it. With a glibc stage (which
// writes to out), the module's output goes through it: the characters it
// omits are counted in text.omitted with the module's, and each of its
// positions is told as an offset in the text.
stream_outcome convert_fd(icv::host::converter &conv, int fd, bool omit,
                          icv::host::sink &out, progress_meter *progress,
                          glibc_stage *stage = nullptr);

} // namespace icvconv

#endif
