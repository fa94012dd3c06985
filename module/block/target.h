// Target regions: every function defined between ICV_TARGET_BEGIN(isa) and
// ICV_TARGET_END is compiled for the instruction set extensions `isa` (a
// string as for the target attribute), lambdas and templates included.
// Headers with functions of their own are included before a region, so that
// those keep the default target (the linker may keep any one copy of an
// inline function).
#ifndef ICV_MODULE_BLOCK_TARGET_H
#define ICV_MODULE_BLOCK_TARGET_H

#define ICV_PRAGMA_(text) _Pragma(#text)
#define ICV_PRAGMA(text) ICV_PRAGMA_(text)

#if defined(__clang__)
#define ICV_TARGET_BEGIN(isa)                                                  \
  ICV_PRAGMA(                                                                  \
      clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ICV_TARGET_END _Pragma("clang attribute pop")
#else
#define ICV_TARGET_BEGIN(isa)                                                  \
  _Pragma("GCC push_options") ICV_PRAGMA(GCC target(isa))
#define ICV_TARGET_END _Pragma("GCC pop_options")
#endif

#endif
