// Converts "A" and U+1F600 with the installed module, found with nothing set,
// and prints the UTF-16BE bytes in hex.
#include <icv/host.hpp>

#include <cstdio>

int main() {
  auto ld = icv::host::loader::create();
  if (!ld) {
    std::fprintf(stderr, "%s\n", ld.error().message.c_str());
    return 2;
  }
  auto conv = ld->open("UTF-32", "UTF-16BE");
  if (!conv) {
    std::fprintf(stderr, "%s\n", conv.error().message.c_str());
    return 2;
  }
  const unsigned char in[] = {0, 0, 0, 0x41, 0, 1, 0xF6, 0};
  std::byte out[16];
  const auto s = conv->convert(std::as_bytes(std::span(in)), out);
  if (s.error) {
    std::fprintf(stderr, "%s\n", s.error.message().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < s.written; ++i) {
    std::printf("%02x", static_cast<unsigned>(out[i]));
  }
  std::printf("\n");
  return 0;
}
