// The byte picks of the kernels that pack blocks with supplementary
// characters by byte shuffles from a table. Each character of a group of four
// stands as 4 candidate bytes, its two output bytes first when it is a BMP
// character and all four its output when it is supplementary; the picks of a
// group gather the first two of a BMP character's four and all four of a
// supplementary one's, indexed by which of the four are supplementary.
#ifndef ICV_MODULE_BLOCK_PACK_PICKS_H
#define ICV_MODULE_BLOCK_PACK_PICKS_H

namespace icv::block {

struct pack_picks {
  // Indices into the group's 16 candidate bytes; 0x80 past the output, which
  // both x86's and Arm's byte shuffles turn into a zero.
  alignas(16) unsigned char bytes[16][16];
  unsigned char size[16]; // output bytes of the four characters
  constexpr pack_picks() : bytes{}, size{} {
    for (unsigned m = 0; m < 16; ++m) {
      unsigned at = 0;
      for (unsigned i = 0; i < 4; ++i) {
        const unsigned keep = (m >> i & 1u) != 0 ? 4 : 2;
        for (unsigned j = 0; j < keep; ++j) {
          bytes[m][at++] = static_cast<unsigned char>(4 * i + j);
        }
      }
      size[m] = static_cast<unsigned char>(at);
      while (at < 16) {
        bytes[m][at++] = 0x80;
      }
    }
  }
};
constexpr pack_picks PACK_PICKS{};

} // namespace icv::block

#endif
