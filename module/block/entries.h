// The entries of a kernel family, over its kernel type K, which provides
//   template <bool LE, stopping STOP> static reached run(cursor, stops):
//     the full kernel, as block.h describes it;
//   template <bool LE, stopping STOP> static reached light(cursor, stops):
//     optionally, its part for the front of a stream call, which calls
//     nothing; without it the front runs the full kernel. A kernel with a
//     light run also has run<LE, STOP, true>, the full kernel for what its
//     light run left.
// Each family's file includes this inside its target region, so that the
// entries take the family's instruction set, and instantiates entries<kernel>.
#if !defined(ICV_MODULE_BLOCK_BLOCK_H)
#error "block.h goes before the target region"
#endif

#ifndef ICV_MODULE_BLOCK_ENTRIES_H
#define ICV_MODULE_BLOCK_ENTRIES_H

#include <cerrno>

namespace icv::block {

using chars::stopping;

template <class K, bool LE, stopping STOP>
constexpr bool has_light = requires(chars::cursor c, chars::stops s) {
  K::template light<LE, STOP>(c, s);
};

// The front of a stream call whose handle and input position are valid and
// which is not a reset: runs K's light run (with FULL, or where K has none,
// its full run) on the caller's positions and stores where it stopped. What
// a light run leaves goes to the full run the same way, what a full run
// leaves to convert_stream, each as a tail call. The front thus keeps nothing
// live across a call: each run has every register to itself and the front
// saves none, and a light run stays as light as a call of BMP text needs.
template <class K, bool LE, stopping STOP, bool FULL = !has_light<K, LE, STOP>>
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
  const chars::stops s = chars::stops_for<STOP>(cd->flags);
  reached e;
  if constexpr (FULL && has_light<K, LE, STOP>) {
    e = K::template run<LE, STOP, true>(c, s);
  } else if constexpr (FULL) {
    e = K::template run<LE, STOP>(c, s);
  } else {
    e = K::template light<LE, STOP>(c, s);
  }
  const size_t rest = in_end - reinterpret_cast<uintptr_t>(e.in);
  *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(e.in));
  *inbytesleft = rest;
  *outbuf = reinterpret_cast<char *>(e.out);
  *outbytesleft = out_end - reinterpret_cast<uintptr_t>(e.out);
  if (rest != 0) {
    if constexpr (FULL) {
      return convert_rest<STOP>(cd, inbuf, inbytesleft, outbuf, outbytesleft);
    } else {
      return stream_with<K, LE, STOP, true>(cd, inbuf, inbytesleft, outbuf,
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

inline size_t stream_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                             char **outbuf, size_t *outbytesleft) noexcept {
  return convert_stream_to_null(cd, inbuf, inbytesleft, outbuf, outbytesleft);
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
                             [&]<bool LE, stopping STOP>() {
                               return K::template run<LE, STOP>(c, s);
                             });
}

template <class K>
reached entries<K>::convert_to_null(uint32_t little_endian,
                                    const unsigned char *in, size_t inleft,
                                    unsigned char *out,
                                    size_t outleft) noexcept {
  const chars::stops s = chars::stops_for<stopping::null>(0);
  // As in convert: a character the scalar step must take first leaves at once.
  if (inleft < chars::CHAR_BYTES ||
      chars::unplain<stopping::null>(chars::load32(little_endian, in), s) !=
          0) {
    return {in, out};
  }
  const chars::cursor c{in, inleft, out, outleft};
  if (little_endian != 0) {
    return K::template run<true, stopping::null>(c, s);
  }
  return K::template run<false, stopping::null>(c, s);
}

// Examines the byte-order mark of a text's first call, so that a first call,
// such as a one-shot conversion's only one, takes the light run as well.
// Returns false for a first call shorter than a character, which goes to the
// full conversion.
// (A template over the family, so that each family's copy keeps its own
// instruction set.)
template <class K>
inline bool examine_first(icv_state *cd, char **inbuf, size_t *inbytesleft) {
  if (cd->bom_examined == 0) {
    if (*inbytesleft < chars::CHAR_BYTES) {
      return false;
    }
    const size_t skip = chars::examine_mark(
        cd, reinterpret_cast<const unsigned char *>(*inbuf));
    *inbuf += skip;
    *inbytesleft -= skip;
  }
  return true;
}

// The front jumps to one function per variant: each is small enough that
// fewer values compete for registers across the light run.
template <class K>
size_t entries<K>::stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                          char **outbuf, size_t *outbytesleft) noexcept {
  if (!examine_first<K>(cd, inbuf, inbytesleft)) {
    return convert_stream(cd, inbuf, inbytesleft, outbuf, outbytesleft);
  }
  return chars::with_variant(
      cd->little_endian, cd->flags, [&]<bool LE, stopping STOP>() {
        return stream_with<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                        outbytesleft);
      });
}

template <class K>
size_t entries<K>::stream_to_null(icv_state *cd, char **inbuf,
                                  size_t *inbytesleft, char **outbuf,
                                  size_t *outbytesleft) noexcept {
  if (!examine_first<K>(cd, inbuf, inbytesleft)) {
    return convert_stream_to_null(cd, inbuf, inbytesleft, outbuf, outbytesleft);
  }
  if (cd->little_endian != 0) {
    return stream_with<K, true, stopping::null>(cd, inbuf, inbytesleft, outbuf,
                                                outbytesleft);
  }
  return stream_with<K, false, stopping::null>(cd, inbuf, inbytesleft, outbuf,
                                               outbytesleft);
}

#endif

} // namespace icv::block

#endif
