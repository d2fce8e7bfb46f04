// Host decoder of fp8_e4m3: one code byte per weight, weight row after weight row, and one
// little-endian float32 scale per 64-weight block in the scale plane (formats/fp8_e4m3.h).
// Code c gives the fp8_e5m2 pattern (c << 8) | 0x80, shifted right by one as a signed value and
// ANDed with 0xBFFF; that half times the block's scale rounded to half is the weight, rounded
// once.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/fp8_e4m3.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/decoders/fp8_e5m2.h"
#include "host/engine/half.h"

QUARVEL_ENGINE_BEGIN

// The decoder of a format of layout L whose codes are shifted and masked patterns of
// L::pattern_layout, scaled by the block's float32 scale rounded to half.
template <class L>
struct fp8_scaled_pattern_decoder {
  static constexpr int block_weights = L::block_weights;
  static_assert(L::code_bytes == block_weights, "one code byte a weight");
  static_assert(L::scale_bytes == sizeof(float), "one float32 scale a block");

  fp8_scaled_pattern_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    const uint8_t* p = codes_ + block * L::code_bytes;
    float scale;
    std::memcpy(&scale, scales_ + block * L::scale_bytes, sizeof scale);
    const vfloat d = vset1(round_half(scale));
    const __m256i keep = _mm256_set1_epi16(static_cast<int16_t>(L::keep_mask));
    for (int k = 0; k < block_weights; k += 16) {
      const __m256i pattern = fp8_patterns<typename L::pattern_layout>(p + k);
      const __m256i h = _mm256_and_si256(_mm256_srai_epi16(pattern, L::pattern_shift), keep);
      store_halves16(h, out + k);
      for (int i = 0; i < 16; i += kLanes) vstore(out + k + i, half_mul(vload(out + k + i), d));
    }
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

using fp8_e4m3_decoder = fp8_scaled_pattern_decoder<fp8_e4m3_layout>;

// The batch and tiled launchers' planes.
template <>
struct decoder_of<fp8_e4m3_format> {
  static fp8_e4m3_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

QUARVEL_ENGINE_END
