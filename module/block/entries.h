// The entries of a kernel family, over its kernel type K, which provides
//   template <bool LE, bool RESTORE> static reached run(cursor, stops):
//     the full kernel, as block.h describes it;
//   template <bool LE, bool RESTORE> static reached light(cursor, stops):
//     optionally, its part for the front of a stream call, which calls
//     nothing; without it the front runs the full kernel.
// Each family's file includes this inside its target region, so that the
// entries take the family's instruction set, and instantiates entries<kernel>.
#if !defined(ICV_MODULE_BLOCK_BLOCK_H)
#error "block.h goes before the target region"
#endif

#ifndef ICV_MODULE_BLOCK_ENTRIES_H
#define ICV_MODULE_BLOCK_ENTRIES_H

#include <cerrno>

namespace icv::block {

template <class K, bool LE, bool RESTORE>
constexpr bool has_light = requires(chars::cursor c, chars::stops s) {
  K::template light<LE, RESTORE>(c, s);
};

// The front of a stream call whose handle and input position are valid and
// which is not a reset: runs K's light run (with FULL, or where K has none,
// its full run) on the caller's positions and stores where it stopped. What
// a light run leaves goes to the full run the same way, what a full run
// leaves to convert_stream, each as a tail call. The front thus keeps nothing
// live across a call: each run has every register to itself and the front
// saves none, and a light run stays as light as a call of BMP text needs.
template <class K, bool LE, bool RESTORE,
          bool FULL = !has_light<K, LE, RESTORE>>
__attribute__((noinline)) size_t stream_with(icv_state *cd, char **inbuf,
                                             size_t *inbytesleft, char **outbuf,
                                             size_t *outbytesleft) {
  const chars::cursor c{
      reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft,
      reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft};
  // The counts left follow from where each count ends, as addresses
  // (unsigned arithmetic: a room that ends past the address space wraps and
  // still comes out exact), so that two values live across the run instead
  // of four.
  const uintptr_t in_end = reinterpret_cast<uintptr_t>(c.in) + c.inleft;
  const uintptr_t out_end = reinterpret_cast<uintptr_t>(c.out) + c.outleft;
  const chars::stops s = chars::stops_for<RESTORE>(cd->flags);
  reached e;
  if constexpr (FULL) {
    e = K::template run<LE, RESTORE>(c, s);
  } else {
    e = K::template light<LE, RESTORE>(c, s);
  }
  const size_t rest = in_end - reinterpret_cast<uintptr_t>(e.in);
  *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(e.in));
  *inbytesleft = rest;
  *outbuf = reinterpret_cast<char *>(e.out);
  *outbytesleft = out_end - reinterpret_cast<uintptr_t>(e.out);
  if (rest != 0) {
    if constexpr (FULL) {
      return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
    } else {
      return stream_with<K, LE, RESTORE, true>(cd, inbuf, inbytesleft, outbuf,
                                               outbytesleft);
    }
  }
  return 0;
}

#if !defined(ICV_BLOCK_FAST_PATH) || defined(ICV_SCALAR_ONLY)

inline size_t stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                     char **outbuf, size_t *outbytesleft) noexcept {
  return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

#else

template <class K>
reached entries<K>::convert(uint32_t little_endian, uint32_t flags,
                            const unsigned char *in, size_t inleft,
                            unsigned char *out, size_t outleft) noexcept {
  const chars::stops s = chars::stops_for(flags);
  // A character the scalar step must take first: leave at once, before any
  // vector set-up (text with many illegal values calls here after every one
  // of them).
  if (inleft < chars::CHAR_BYTES ||
      !chars::plain(chars::load32(little_endian, in), s)) {
    return {in, out};
  }
  const chars::cursor c{in, inleft, out, outleft};
  return chars::with_variant(little_endian, flags,
                             [&]<bool LE, bool RESTORE>() {
                               return K::template run<LE, RESTORE>(c, s);
                             });
}

// The front jumps to one function per variant: each is small enough that
// fewer values compete for registers across the light run.
template <class K>
size_t entries<K>::stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                          char **outbuf, size_t *outbytesleft) noexcept {
  if (cd->bom_examined == 0) {
    // The first character of a text: a byte-order mark is examined here, so
    // that a first call, such as a one-shot conversion's only one, takes the
    // light run as well. A shorter input goes to the full conversion.
    if (*inbytesleft < chars::CHAR_BYTES) {
      return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
    }
    const size_t skip = chars::examine_mark(
        cd, reinterpret_cast<const unsigned char *>(*inbuf));
    *inbuf += skip;
    *inbytesleft -= skip;
  }
  return chars::with_variant(
      cd->little_endian, cd->flags, [&]<bool LE, bool RESTORE>() {
        return stream_with<K, LE, RESTORE>(cd, inbuf, inbytesleft, outbuf,
                                           outbytesleft);
      });
}

#endif

} // namespace icv::block

#endif
