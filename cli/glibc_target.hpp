// Targets beyond the modules' own: the module converts to UTF-16BE as it
// always does, and glibc's iconv(3) converts that on to the target named,
// in the same stream and through fixed buffers.
#ifndef ICVCONV_GLIBC_TARGET_HPP
#define ICVCONV_GLIBC_TARGET_HPP

#include "options.hpp"

#include <icv/feeder.hpp>
#include <icv/host.hpp>

#include <iconv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace icvconv {

// The modules' target, from which glibc converts on.
inline constexpr char module_target[] = "UTF-16BE";

// True when the run's target is reached through glibc: no module converts
// -f to -t, one converts -f to UTF-16BE, and glibc converts that to -t.
bool through_glibc(const icv::host::loader &ld, const options &o);

// Reports the options that do not go with the target chosen (//TRANSLIT
// with a module's target, restoring escapes with glibc's); false then.
bool check_target_options(const options &o, bool via_glibc,
                          std::uint32_t flags);

// Reports the character of the input called name that the target cannot
// represent.
void report_not_in_target(const std::string &name, std::uint64_t offset,
                          std::uint32_t value, const std::string &target);

// Prints, for icvconv -l, which targets glibc reaches beyond the modules'.
void list_glibc_targets();

// Whether glibc's iconv, as this process's environment configures it (its
// own configuration, or GCONV_PATH where set), converts from -> to through
// the bridge file: the bridge must be loaded once a descriptor is open.
bool glibc_uses_bridge(const std::string &bridge, const std::string &from,
                       const std::string &to);

// A sink that converts the UTF-16BE it is given on to another encoding
// with iconv(3), or to UTF-8 with a step of its own, and writes the result
// to the next sink. A character the target cannot represent stops the
// text, or is skipped and counted.
class glibc_stage : public icv::host::sink {
public:
  struct unrepresentable {
    std::uint64_t at = 0; // its offset in the text's UTF-16BE
    std::uint32_t value = 0;
  };

  glibc_stage() = default;
  ~glibc_stage() override;
  glibc_stage(const glibc_stage &) = delete;
  glibc_stage &operator=(const glibc_stage &) = delete;

  // Opens the conversion to name (as iconv_open takes it); skip omits the
  // characters it cannot represent instead of stopping. False with errno
  // when iconv_open fails.
  bool open(const std::string &name, bool skip, icv::host::sink &next);
  // Converts and passes on all of bytes; false with errno set when the
  // next sink fails, or with EILSEQ and stopped() set when a character
  // cannot be represented (nothing of it or after it is written).
  bool write(std::span<const std::byte> bytes) override;
  // The text has ended: writes what returns the target to its initial
  // state, and all that is buffered. False with errno when the next sink
  // fails.
  bool finish();
  // Starts a new text: initial state, offsets and counts from 0.
  void restart();

  // UTF-16BE bytes of the text taken so far (converted or skipped).
  std::uint64_t taken() const noexcept { return taken_; }
  const std::optional<unrepresentable> &stopped() const noexcept {
    return stopped_;
  }
  std::uint64_t omitted() const noexcept { return omitted_; }
  // Where in the text's UTF-16BE the first omitted character was.
  std::uint64_t first_omitted() const noexcept { return first_omitted_; }

private:
  bool drain(); // writes the output buffer to the next sink
  // Converts pass on to the output buffer; false as write(). left gets the
  // bytes of a character cut by the end of pass.
  bool convert_glibc(std::string_view pass, std::size_t &left);
  bool convert_utf8(std::string_view pass, std::size_t &left);
  // A character the target cannot represent at p: stops, or skips it.
  bool refuse(const char *p, std::size_t n, std::size_t &len);

  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  bool skip_ = false;
  bool utf8_ = false; // the own UTF-8 step instead of iconv(3)
  icv::host::sink *next_ = nullptr;
  std::unique_ptr<char[]> out_;
  std::size_t out_len_ = 0;
  char carry_[4] = {}; // a character cut by the end of a write
  std::size_t carry_len_ = 0;
  std::uint64_t taken_ = 0;
  std::optional<unrepresentable> stopped_;
  std::uint64_t omitted_ = 0, first_omitted_ = 0;
};

// The byte offset in a text of the character whose UTF-16BE starts `rel`
// bytes into what the module wrote for in, which holds the text's bytes
// from offset base on (a character starts there; everything before it was
// converted). Converts in again on a handle of conv's module with the same
// flags, skipping the illegal characters that were omitted.
std::uint64_t input_offset(icv::host::converter &conv, bool little_endian,
                           std::uint64_t base, std::span<const std::byte> in,
                           std::uint64_t rel);

} // namespace icvconv

#endif
