// The entries of a kernel family, over its kernel type K, which provides
//   template <bool LE, stopping STOP> static reached run(cursor, stops):
//     the full kernel, as block.h describes it;
//   template <bool LE, stopping STOP> static reached light(cursor, stops):
//     optionally, its part for the front of a stream call, which calls
//     nothing; without it the front runs the full kernel. A kernel with a
//     light run also has run<LE, STOP, true>, the full kernel for what its
//     light run left;
//   static constexpr size_t SHORT_CALL: optionally, the input bytes below
//     which a stream call holds no block of the light run, and goes a
//     character at a time (stream_short).
// Each family's file includes this inside its target region, so that the
// entries take the family's instruction set, and instantiates entries<kernel>.
// What the front leaves goes to the conversion loop (stream.h), compiled in
// the family's file over its pass.
#if !defined(ICV_MODULE_STREAM_H)
#error "stream.h goes before the target region"
#endif

#ifndef ICV_MODULE_BLOCK_ENTRIES_H
#define ICV_MODULE_BLOCK_ENTRIES_H

namespace icv::block {

using chars::stopping;

// The family's pass of the conversion loop: the full kernel, with the
// family's instruction set, on the loop's positions.
template <class K> struct pass {
  template <bool LE, stopping STOP>
  static reached run(const unsigned char *in, size_t inleft, unsigned char *out,
                     size_t outleft, chars::stops s) noexcept {
    return K::template run<LE, STOP>(chars::cursor{in, inleft, out, outleft},
                                     s);
  }
};

// The rest of a stream call after the front, in the variant it chose.
template <class K, bool LE, stopping STOP>
inline size_t convert_rest(icv_state *cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) {
  return stream::convert_rest<pass<K>, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                                 outbytesleft);
}

template <class K, bool LE, stopping STOP>
constexpr bool has_light = requires(chars::cursor c, chars::stops s) {
  K::template light<LE, STOP>(c, s);
};

// Kernels that name AROUND_CALL, the input bytes from which a call's output
// may go out around the caches: such a call takes the full run's copy for
// it (AROUND) from the front on, so that no other copy makes the call.
template <class K> constexpr bool has_around = requires { K::AROUND_CALL; };

// The front of a stream call whose handle and input position are valid and
// which is not a reset, with the mark examined: runs K's light run (with
// FULL, or where K has none, its full run) on the caller's positions and
// stores where it stopped. What a light run leaves goes to the full run the
// same way, what a full run leaves to the conversion loop, each as a tail
// call. The front thus keeps nothing live across a call: each run has every
// register to itself and the front saves none, and a light run stays as
// light as a call of BMP text needs. It starts at a 64-byte boundary, as
// stream_few does, so that where its loops fall across those boundaries
// does not move with the code around it (g++'s mixed step of big-endian text
// ran slower where it had moved).
template <class K, bool LE, stopping STOP, bool FULL = !has_light<K, LE, STOP>,
          bool AROUND = false>
__attribute__((noinline, aligned(64))) size_t
stream_with(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
            size_t *outbytesleft) {
  if constexpr (!FULL && has_around<K>) {
    if (*inbytesleft >= K::AROUND_CALL) [[unlikely]] {
      return stream_with<K, LE, STOP, true, true>(cd, inbuf, inbytesleft,
                                                  outbuf, outbytesleft);
    }
  }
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
  if constexpr (AROUND) {
    e = K::template run<LE, STOP, false, true>(c, s);
  } else if constexpr (FULL && has_light<K, LE, STOP>) {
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
      return convert_rest<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                       outbytesleft);
    } else {
      return stream_with<K, LE, STOP, true>(cd, inbuf, inbytesleft, outbuf,
                                            outbytesleft);
    }
  }
  return 0;
}

// Kernels that name SHORT_CALL, the input bytes below which a call holds no
// whole block of theirs: such a call is converted a character at a time by
// stream_short, in front of everything else.
template <class K> constexpr bool has_short_calls = requires { K::SHORT_CALL; };

// Whether a value is a plain BMP character, the common one, with one test:
// below the surrogates (above U+0000 in a copy that stops at the null), or
// from U+E000 to U+FFFD. A copy that stops at letters tests them as well.
template <stopping STOP> inline bool common_bmp(uint32_t v) {
  constexpr uint32_t LOW = STOP == stopping::null ? 1u : 0u;
  return STOP != stopping::letters &&
         (static_cast<uint32_t>(v - LOW < 0xD800u - LOW) |
          static_cast<uint32_t>(v - 0xE000u < 0x1FFEu)) != 0;
}

// A call shorter than SHORT_CALL (stream_short): its plain characters are
// converted one at a time with the handle's letters and nothing else set up;
// what they leave goes to the conversion loop. It starts at a 64-byte
// boundary, so that where its loop falls across those boundaries does not
// move with the code around it: that changes what a short call costs
// (bench/README.md).
template <class K, bool LE, stopping STOP>
__attribute__((noinline, aligned(64))) size_t
stream_few(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
           size_t *outbytesleft) {
  const size_t inleft = *inbytesleft;
  // Four bytes of room a character, as a run of plain characters allows.
  const size_t outleft = *outbytesleft;
  const size_t fit = (inleft < outleft ? inleft : outleft) / chars::ROOM_PAIR;
  const unsigned char *in = reinterpret_cast<const unsigned char *>(*inbuf);
  const unsigned char *const end = in + fit * chars::CHAR_BYTES;
  unsigned char *out = reinterpret_cast<unsigned char *>(*outbuf);
  const chars::stops s = chars::stops_for<STOP>(cd->flags);
  while (in != end) {
    const uint32_t v = chars::load32<LE>(in);
    if (common_bmp<STOP>(v)) {
      chars::store_be16(out, v);
      out += chars::ROOM_BMP;
    } else if (chars::unplain<STOP>(v, s) != 0) {
      break;
    } else {
      out = chars::put_last_char(out, v);
    }
    in += chars::CHAR_BYTES;
  }
  // The counts from the positions where they started, read again rather
  // than kept in registers across the loop.
  *inbytesleft -=
      static_cast<size_t>(in - reinterpret_cast<const unsigned char *>(*inbuf));
  *outbytesleft -=
      static_cast<size_t>(out - reinterpret_cast<unsigned char *>(*outbuf));
  *inbuf = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
  *outbuf = reinterpret_cast<char *>(out);
  if (*inbytesleft != 0) {
    return convert_rest<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                     outbytesleft);
  }
  return 0;
}

// The front of a stream call (as stream_with) for a kernel family with
// SHORT_CALL. A call of one common BMP character, the commonest short call,
// is converted here, in a function that keeps so few values that it saves
// no register and loops over nothing; any other call shorter than SHORT_CALL
// goes to stream_few, a longer one to stream_with. Aligned as stream_few.
template <class K, bool LE, stopping STOP>
__attribute__((noinline, aligned(64))) size_t
stream_short(icv_state *cd, char **inbuf, size_t *inbytesleft, char **outbuf,
             size_t *outbytesleft) {
  const size_t inleft = *inbytesleft;
  if (inleft >= K::SHORT_CALL) {
    return stream_with<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
  }
  if constexpr (STOP != stopping::letters) {
    if (inleft == chars::CHAR_BYTES && *outbytesleft >= chars::ROOM_BMP) {
      const uint32_t v =
          chars::load32<LE>(reinterpret_cast<const unsigned char *>(*inbuf));
      if (common_bmp<STOP>(v)) {
        chars::store_be16(reinterpret_cast<unsigned char *>(*outbuf), v);
        *inbuf += chars::CHAR_BYTES;
        *inbytesleft = 0;
        *outbuf += chars::ROOM_BMP;
        *outbytesleft -= chars::ROOM_BMP;
        return 0;
      }
    }
  }
  return stream_few<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

// The front of a stream call of the family with kernel type K.
template <class K, bool LE, stopping STOP>
inline size_t stream_front(icv_state *cd, char **inbuf, size_t *inbytesleft,
                           char **outbuf, size_t *outbytesleft) {
  if constexpr (has_short_calls<K>) {
    return stream_short<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                     outbytesleft);
  } else {
    return stream_with<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
  }
}

#if defined(ICV_SCALAR_ONLY)

inline size_t stream(icv_state *cd, char **inbuf, size_t *inbytesleft,
                     char **outbuf, size_t *outbytesleft) noexcept {
  return stream::convert_call<false>(cd, inbuf, inbytesleft, outbuf,
                                     outbytesleft);
}

inline size_t stream_to_null(icv_state *cd, char **inbuf, size_t *inbytesleft,
                             char **outbuf, size_t *outbytesleft) noexcept {
  return stream::convert_call<true>(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
}

#else

// Examines the byte-order mark at the start of a text and moves the input
// position past it. Returns false, with nothing examined, for a call of less
// than a character.
// (A template over the family, so that each family's copy keeps its own
// instruction set.)
template <class K>
__attribute__((always_inline)) inline bool
begin_text(icv_state *cd, char **inbuf, size_t *inbytesleft) {
  const size_t skip = stream::examine_bom(
      cd, reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft);
  if (skip == stream::SHORT_START) {
    return false;
  }
  *inbuf += skip;
  *inbytesleft -= skip;
  return true;
}

// The front ends a call without text, examines the byte-order mark of a
// text's first call, so that a first call, such as a one-shot conversion's
// only one, takes the light run as well, then jumps to one function per
// variant: each is small enough that fewer values compete for registers
// across the light run.
template <class K>
size_t entries<K>::iconv(icv_state *cd, char **inbuf, size_t *inbytesleft,
                         char **outbuf, size_t *outbytesleft) noexcept {
  if (cd == nullptr) [[unlikely]] {
    return no_handle();
  }
  if (no_input(inbuf)) [[unlikely]] {
    return reset(cd);
  }
  if (cd->bom_examined == 0 && !begin_text<K>(cd, inbuf, inbytesleft)) {
    return stream::short_start_call(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
  }
  return chars::with_variant(
      cd->little_endian, cd->flags, [&]<bool LE, stopping STOP>() {
        return stream_front<K, LE, STOP>(cd, inbuf, inbytesleft, outbuf,
                                         outbytesleft);
      });
}

template <class K>
size_t entries<K>::stream_to_null(icv_state *cd, char **inbuf,
                                  size_t *inbytesleft, char **outbuf,
                                  size_t *outbytesleft) noexcept {
  if (cd->bom_examined == 0 && !begin_text<K>(cd, inbuf, inbytesleft)) {
    return stream::short_start_call(cd, inbuf, inbytesleft, outbuf,
                                    outbytesleft);
  }
  if (cd->little_endian != 0) {
    return stream_front<K, true, stopping::null>(cd, inbuf, inbytesleft, outbuf,
                                                 outbytesleft);
  }
  return stream_front<K, false, stopping::null>(cd, inbuf, inbytesleft, outbuf,
                                                outbytesleft);
}

#endif

} // namespace icv::block

#endif
