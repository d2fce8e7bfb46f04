// Host decoder of q8_0 weights: 64-weight blocks of signed 8-bit codes and one fp32 scale each
// (formats/q8_0.h). Weight k is half(half(q) * half(d)): the scale rounded to half, then
// one half multiply.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "formats/q8_0.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/half.h"

QUARVEL_ENGINE_BEGIN

// The decoder of a format of layout L whose codes are signed bytes scaled by the block's float32
// scale rounded to half.
template <class L>
struct int8_decoder {
  static constexpr int block_weights = L::block_weights;
  static_assert(std::is_same_v<typename L::code_type, int8_t> && L::code_bytes == block_weights,
                "one signed code byte a weight");
  static_assert(L::scale_bytes == sizeof(float), "one float32 scale a block");

  int8_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    float scale;
    std::memcpy(&scale, scales_ + L::scale_bytes * block, sizeof scale);
    const vfloat d = vset1(round_half(scale));
    const int8_t* q = reinterpret_cast<const int8_t*>(codes_ + L::code_bytes * block);
    for (int i = 0; i < block_weights; i += kLanes) vstore(out + i, half_mul(vload_i8(q + i), d));
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(codes_ + L::code_bytes * block, L::code_bytes * static_cast<size_t>(count));
    prefetch_bytes(scales_ + L::scale_bytes * block, L::scale_bytes * static_cast<size_t>(count));
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

using q8_0_decoder = int8_decoder<q8_0_layout>;

// The vector launchers' planes.
template <>
struct decoder_of<q8_0_format> {
  template <class P>
  static q8_0_decoder make(const P& p, int64_t in_features) {
    return {p.weight, p.scales, in_features};
  }
};

QUARVEL_ENGINE_END
