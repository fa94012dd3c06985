// Streams one input through a converter with fixed buffers.
#ifndef ICVCONV_STREAM_HPP
#define ICVCONV_STREAM_HPP

#include <icv/host.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace icvconv {

// Where converted bytes go. write() returns false with errno set on failure.
class sink {
public:
  virtual ~sink() = default;
  virtual bool write(const std::byte *data, std::size_t size) = 0;
};

// Reports progress of one input: called after every read with the input
// bytes read so far (the meter decides how often to show it).
class progress_meter {
public:
  virtual ~progress_meter() = default;
  virtual void update(std::uint64_t done) = 0;
};

struct stream_policy {
  bool omit = false;       // skip illegal and cut-short characters, counting
  std::uint32_t flags = 0; // the handle's behaviour flags (only the restore
                           // bits matter to the streaming itself)
};

struct stream_outcome {
  enum class kind {
    done,      // the input was converted to its end
    illegal,   // an illegal character stopped the conversion
    cut_short, // the input ended inside a character
    read_error,
    write_error,
    stalled,      // the module made no progress (a faulty module)
    module_error, // the module failed in a way it should not (errno)
  };
  kind what = kind::done;
  std::uint64_t offset = 0;  // byte offset in the input of the bad character
  std::uint32_t value = 0;   // illegal: its value in the text's byte order
  std::size_t length = 0;    // cut_short: bytes of the incomplete character
  int error = 0;             // read_error, write_error: errno
  std::uint64_t omitted = 0; // characters skipped under omit
  std::uint64_t first_omitted = 0; // byte offset of the first of them
  std::uint64_t bytes_read = 0;
};

// Converts everything readable from fd, resetting conv first so that the
// input is a text of its own. The module is handed whole four-byte
// characters only, and under a restore flag never a piece that ends where a
// hex escape may begin; bytes not yet decidable are carried into the next
// read, so the output does not depend on how the input arrives. Stops at the
// first illegal or cut-short character unless omit is set or the flags
// handle it.
stream_outcome convert_stream(icv::host::converter &conv, int fd,
                              const stream_policy &policy, sink &out,
                              progress_meter *progress);

} // namespace icvconv

#endif
