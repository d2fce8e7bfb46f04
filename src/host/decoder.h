// The host decoders of the weight formats, one per format in host/formats/<format>.h:
//
//   struct <format>_decoder {
//     static constexpr int block_weights;             // weights per decode call (64 or 256)
//     void decode(int64_t n, int64_t b, float* out) const;
//   };
//
// decode writes the block_weights weights of block b of weight row n, in weight order, as
// floats holding exactly the half values the format's device decode (formats/<format>.h)
// produces. decoder_of<F>::make builds the decoder of device format F from what the format's
// launchers have: the code and scale planes (batch and tiled kernels) or F::planes (vector
// kernels), and in_features.
#pragma once

namespace host {

template <class F>
struct decoder_of;

}  // namespace host
