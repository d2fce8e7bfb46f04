// Host decoder of q4_k weights: super-blocks of 256 weights, eight sub-blocks of 32.
//
// Three planes, each in row order: quants (128 bytes a super-block: weight 32 j + u in the low
// nibble of byte 16 j + u, weight 32 j + 16 + u in its high nibble), sub_scales (16 bytes: the
// unsigned scale and min of each sub-block, in that order) and super_scales (the fp16 factors d
// and dmin). Code q of sub-block j stands for half(q * a_j - b_j) with a_j = scale_j * d and
// b_j = min_j * dmin, all in fp32: the products are exact, the difference rounds once in fp32,
// then once to half.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q4_k.h"
#include "host/decoder.h"
#include "host/half.h"

namespace host {

struct q4_k_decoder {
  static constexpr int block_weights = 256;

  q4_k_decoder(const uint8_t* quants, const uint8_t* sub_scales, const uint8_t* super_scales,
               int64_t in_features)
      : quants_(quants),
        sub_scales_(sub_scales),
        super_scales_(super_scales),
        blocks_(in_features / 256) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t factors[2];
    std::memcpy(factors, super_scales_ + 4 * block, sizeof factors);
    const float d = half_to_float(factors[0]);
    const float dmin = half_to_float(factors[1]);
    const uint8_t* pairs = sub_scales_ + 16 * block;
    const uint8_t* bytes = quants_ + 128 * block;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    for (int j = 0; j < 8; ++j) {
      const __m256 a = _mm256_set1_ps(static_cast<float>(pairs[2 * j]) * d);
      const __m256 m = _mm256_set1_ps(static_cast<float>(pairs[2 * j + 1]) * dmin);
      const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * j));
      const __m128i halves[2] = {_mm_and_si128(codes, nibble),
                                 _mm_and_si128(_mm_srli_epi16(codes, 4), nibble)};
      for (int h = 0; h < 2; ++h) {  // weights 32 j + 16 h .. 32 j + 16 h + 15
        const __m128i eights[2] = {halves[h], _mm_unpackhi_epi64(halves[h], halves[h])};
        for (int e = 0; e < 2; ++e) {
          const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eights[e]));
          _mm256_storeu_ps(out + 32 * j + 16 * h + 8 * e,
                           round_half(_mm256_sub_ps(_mm256_mul_ps(q, a), m)));
        }
      }
    }
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(quants_ + 128 * block, 128 * static_cast<size_t>(count));
    prefetch_bytes(sub_scales_ + 16 * block, 16 * static_cast<size_t>(count));
    prefetch_bytes(super_scales_ + 4 * block, 4 * static_cast<size_t>(count));
  }

 private:
  const uint8_t* quants_;
  const uint8_t* sub_scales_;
  const uint8_t* super_scales_;
  int64_t blocks_;  // super-blocks per weight row
};

// The vector launchers' planes.
template <>
struct decoder_of<q4_k_format> {
  static q4_k_decoder make(const q4_k_format::planes& p, int64_t in_features) {
    return {p.quants, p.sub_scales, static_cast<const uint8_t*>(p.super_scales), in_features};
  }
};

}  // namespace host
