// Output of icvconv: standard output, or a file replaced only on success.
#ifndef ICVCONV_OUTPUT_HPP
#define ICVCONV_OUTPUT_HPP

#include <icv/feeder.hpp>

#include <span>
#include <string>

namespace icvconv {

// Writes everything to a file descriptor, retrying short writes and
// interruptions.
class fd_sink : public icv::host::sink {
public:
  explicit fd_sink(int fd) : fd_(fd) {}
  bool write(std::span<const std::byte> bytes) override;

private:
  int fd_;
};

// Swallows everything (for --check).
class null_sink : public icv::host::sink {
public:
  bool write(std::span<const std::byte>) override { return true; }
};

// Writes to a temporary file beside the target and renames it onto the
// target only on commit, so the target is never half-converted. If a
// signal whose default action ends the process arrives meanwhile, the
// temporary file is removed before the signal takes its usual effect.
// A target that is a symbolic link to a regular file is resolved first:
// the file it names is replaced and the link stays. A target that exists
// and is not a regular file (a FIFO, a terminal, a device such as
// /dev/null), or a link to one, cannot be replaced that way and is written
// directly. A target that exists and that the caller may not write is
// refused (EACCES), as cp refuses it.
class replacing_file : public icv::host::sink {
public:
  replacing_file() = default;
  ~replacing_file() override; // abandons unless committed
  replacing_file(const replacing_file &) = delete;
  replacing_file &operator=(const replacing_file &) = delete;

  enum class open_error {
    none,
    target,        // the target cannot be opened, resolved or written (errno)
    dangling_link, // the target is a symbolic link to nothing
    temporary,     // the target is a file, but no file can be made beside it
  };
  // Creates the temporary file, or opens a target that is no regular file.
  open_error open(const std::string &target);
  bool write(std::span<const std::byte> bytes) override;
  // Flushes to disk, gives it the target's owner, group and mode (or the
  // mode of a new file; without both owner and group, no set-ID or sticky
  // bits), and renames it onto the target; false with errno on failure,
  // after which the temporary is gone and the target unchanged.
  bool commit();
  // Removes the temporary file; the target stays as it was.
  void abandon();

private:
  std::string target_, temp_;
  int fd_ = -1;
  bool direct_ = false; // writing straight to a target that is no file
};

} // namespace icvconv

#endif
