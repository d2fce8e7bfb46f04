// The host decoders of the weight formats, one per format in host/decoders/<format>.h: each a
// template over the format's layout (the <format>_layout struct of formats/<format>.h), which
// states every plane stride, code position, mask and value table it uses, so that it reads the
// layout the device decode beside it reads:
//
//   struct <format>_decoder {
//     static constexpr int block_weights;             // weights per decode call (64 or 256)
//     void decode(int64_t n, int64_t b, float* out) const;
//   };
//
// decode writes the block_weights weights of block b of weight row n, in weight order, as
// floats holding exactly the half values the format's device decode produces (a half that is a
// signaling NaN arrives quieted, as every widening of a half to float quiets it).
// decoder_of<F>::make builds the decoder of device format F from what the format's launchers
// have: the code and scale planes (batch and tiled kernels) or F::planes (vector kernels), and
// in_features.
//
// A decoder may also have
//
//     void prefetch(int64_t n, int64_t b, int count) const;
//
// which asks for the bytes of blocks b .. b + count - 1 of weight row n to be brought into the
// cache ahead of their decode (it changes no result).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/engine/engine.h"

QUARVEL_ENGINE_BEGIN

// Asks for the cache lines of bytes [p, p + bytes) (bytes > 0) ahead of their use. Always
// inlined (as the decoders' prefetch): a separate function with no other effect than a prefetch
// would be taken for a pure one by the compiler and its calls dropped.
[[gnu::always_inline]] inline void prefetch_bytes(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(c + o, 0, 3);
  __builtin_prefetch(c + bytes - 1, 0, 3);
}

template <class F>
struct decoder_of;

QUARVEL_ENGINE_END
