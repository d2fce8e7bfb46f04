// Host decoder of fp8_e5m2: one code byte per weight, weight row after weight row, no scale
// plane (formats/fp8_e5m2.h). Code c stands for the half with bits (c << 8) | 0x80.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "formats/fp8_e5m2.h"
#include "host/engine/decoders/decoder.h"

QUARVEL_ENGINE_BEGIN

// The 16-bit patterns of the 16 code bytes at p, by the pattern of layout L.
template <class L>
inline __m256i fp8_patterns(const uint8_t* p) {
  const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_or_si256(_mm256_slli_epi16(c, L::code_shift), _mm256_set1_epi16(L::low_byte));
}

// The 16 halves of h, widened to floats at out.
inline void store_halves16(__m256i h, float* out) {
#if defined(QUARVEL_ENGINE_AVX512)
  _mm512_storeu_ps(out, _mm512_cvtph_ps(h));
#else
  _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm256_castsi256_si128(h)));
  _mm256_storeu_ps(out + 8, _mm256_cvtph_ps(_mm256_extracti128_si256(h, 1)));
#endif
}

// The decoder of a format of layout L whose codes are their halves' patterns.
template <class L>
struct fp8_pattern_decoder {
  static constexpr int block_weights = L::block_weights;
  static_assert(L::code_bytes == block_weights, "one code byte a weight");

  fp8_pattern_decoder(const uint8_t* codes, int64_t in_features)
      : codes_(codes), blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const uint8_t* p = codes_ + (n * blocks_ + b) * L::code_bytes;
    for (int k = 0; k < block_weights; k += 16) store_halves16(fp8_patterns<L>(p + k), out + k);
  }

 private:
  const uint8_t* codes_;
  int64_t blocks_;  // blocks per weight row
};

using fp8_e5m2_decoder = fp8_pattern_decoder<fp8_e5m2_layout>;

// The batch and tiled launchers' planes (fp8_e5m2 has no scale plane: `scales` is null).
template <>
struct decoder_of<fp8_e5m2_format> {
  static fp8_e5m2_decoder make(const uint8_t* codes, const uint8_t* /*scales*/,
                               int64_t in_features) {
    return {codes, in_features};
  }
};

QUARVEL_ENGINE_END
