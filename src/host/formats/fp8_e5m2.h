// Host decoder of fp8_e5m2: one code byte per weight, weight row after weight row, no scale
// plane. Code c stands for the half with bits (c << 8) | 0x80.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "formats/fp8_e5m2.h"
#include "host/decoder.h"

namespace host {

// The 16-bit patterns (c << 8) | 0x80 of the 16 code bytes at p.
inline __m256i fp8_patterns(const uint8_t* p) {
  const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_or_si256(_mm256_slli_epi16(c, 8), _mm256_set1_epi16(0x80));
}

struct fp8_e5m2_decoder {
  static constexpr int block_weights = 64;

  fp8_e5m2_decoder(const uint8_t* codes, int64_t in_features)
      : codes_(codes), in_features_(in_features) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const uint8_t* p = codes_ + n * in_features_ + b * 64;
    for (int k = 0; k < 64; k += 16) {
      const __m256i h = fp8_patterns(p + k);
      _mm256_storeu_ps(out + k, _mm256_cvtph_ps(_mm256_castsi256_si128(h)));
      _mm256_storeu_ps(out + k + 8, _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1)));
    }
  }

 private:
  const uint8_t* codes_;
  int64_t in_features_;
};

// The batch and tiled launchers' planes (fp8_e5m2 has no scale plane: `scales` is null).
template <>
struct decoder_of<fp8_e5m2_format> {
  static fp8_e5m2_decoder make(const uint8_t* codes, const uint8_t* /*scales*/,
                               int64_t in_features) {
    return {codes, in_features};
  }
};

}  // namespace host
