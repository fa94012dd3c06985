// Byte areas that end exactly at an inaccessible page, so that reading or
// writing one byte past them faults at once, in any build and under emulation.
#ifndef ICV_TEST_GUARDED_H
#define ICV_TEST_GUARDED_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace icv_test {

class guarded {
public:
  // An area of `n` bytes, filled with `fill`, whose last byte is followed by
  // a page without access.
  explicit guarded(size_t n, unsigned char fill = 0xA5) : size_(n) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (n + page - 1) / page * page + page;
    void *base = mmap(nullptr, span_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      std::perror("mmap");
      std::abort();
    }
    base_ = static_cast<unsigned char *>(base);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
      std::perror("mprotect");
      std::abort();
    }
    data_ = base_ + span_ - page - n;
    std::memset(data_, fill, n);
  }
  explicit guarded(const std::vector<unsigned char> &content)
      : guarded(content.size()) {
    if (!content.empty()) {
      std::memcpy(data_, content.data(), content.size());
    }
  }
  ~guarded() { munmap(base_, span_); }
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;

  unsigned char *data() const { return data_; }
  char *chars() const { return reinterpret_cast<char *>(data_); }
  size_t size() const { return size_; }
  std::vector<unsigned char> bytes() const {
    return std::vector<unsigned char>(data_, data_ + size_);
  }

private:
  unsigned char *base_ = nullptr;
  unsigned char *data_ = nullptr;
  size_t span_ = 0;
  size_t size_ = 0;
};

} // namespace icv_test

#endif
