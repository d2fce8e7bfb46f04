// Host decoder of fp8_e4m3: one code byte per weight, weight row after weight row, and one
// little-endian float32 scale per 64-weight block in the scale plane. Code c gives the 16-bit
// pattern (c << 8) | 0x80, shifted right by one as a signed value and ANDed with 0xBFFF; that
// half times the block's scale rounded to half is the weight, rounded once.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/fp8_e4m3.h"
#include "host/decoder.h"
#include "host/formats/fp8_e5m2.h"
#include "host/half.h"

namespace host {

struct fp8_e4m3_decoder {
  static constexpr int block_weights = 64;

  fp8_e4m3_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), in_features_(in_features) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const uint8_t* p = codes_ + n * in_features_ + b * 64;
    float scale;
    std::memcpy(&scale, scales_ + (n * (in_features_ / 64) + b) * 4, sizeof scale);
    const __m256 d = _mm256_set1_ps(round_half(scale));
    const __m256i keep = _mm256_set1_epi16(static_cast<int16_t>(0xBFFF));
    for (int k = 0; k < 64; k += 16) {
      const __m256i h = _mm256_and_si256(_mm256_srai_epi16(fp8_patterns(p + k), 1), keep);
      const __m256 lo = _mm256_cvtph_ps(_mm256_castsi256_si128(h));
      const __m256 hi = _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1));
      _mm256_storeu_ps(out + k, half_mul(lo, d));
      _mm256_storeu_ps(out + k + 8, half_mul(hi, d));
    }
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t in_features_;
};

// The batch and tiled launchers' planes.
template <>
struct decoder_of<fp8_e4m3_format> {
  static fp8_e4m3_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
