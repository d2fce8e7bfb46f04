// Host decoder of q8_0 weights: 64-weight blocks of signed 8-bit codes and one fp32 scale each.
//
// The code plane has one byte per weight, weight row after weight row (K / 64 * 64 bytes a
// row), the scale plane one little-endian fp32 scale per block in the same order. Weight k is
// half(half(q) * half(d)): the scale rounded to half, then one half multiply.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q8_0.h"
#include "host/decoder.h"
#include "host/half.h"

namespace host {

struct q8_0_decoder {
  static constexpr int block_weights = 64;

  q8_0_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / 64) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    float scale;
    std::memcpy(&scale, scales_ + 4 * block, sizeof scale);
    const __m256 d = _mm256_set1_ps(round_half(scale));
    const uint8_t* q = codes_ + 64 * block;
    for (int i = 0; i < 64; i += 8) {
      const __m256 v = _mm256_cvtepi32_ps(
          _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + i))));
      _mm256_storeu_ps(out + i, half_mul(v, d));
    }
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(codes_ + 64 * block, 64 * static_cast<size_t>(count));
    prefetch_bytes(scales_ + 4 * block, 4 * static_cast<size_t>(count));
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

// The vector launchers' planes.
template <>
struct decoder_of<q8_0_format> {
  static q8_0_decoder make(const q8_0_format::planes& p, int64_t in_features) {
    return {p.weight, p.scales, in_features};
  }
};

}  // namespace host
