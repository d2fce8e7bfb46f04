// Host decoder of fp4 weights: 64-weight blocks of 4-bit codes and one fp16 scale each.
//
// The code plane has 32 bytes per block (byte t: weight t in its low nibble, weight 32 + t in
// its high nibble), the scale plane one fp16 scale per block, both in row order. A code is a
// sign (bit 3) and a magnitude index m (bits 0-2) standing for +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6;
// the weight is half(value * d), one half multiply by the block's scale d.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/fp4.h"
#include "host/decoder.h"
#include "host/half.h"

namespace host {

struct fp4_decoder {
  static constexpr int block_weights = 64;

  fp4_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features >> 6) {}

  // The block's 16 possible weights (code c: value c times d, rounded once) as a byte table of
  // their low and of their high bytes, read per nibble with a byte shuffle.
  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t scale;
    std::memcpy(&scale, scales_ + 2 * block, sizeof scale);
    const __m256 d = _mm256_set1_ps(half_to_float(scale));
    const __m256 positive = _mm256_setr_ps(0.03125f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f);
    // The negative values as data of their own: a product with a negated operand must not
    // become a negated product, which would flip the sign of a NaN scale.
    __m256 negative = _mm256_setr_ps(-0.03125f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f);
    asm("" : "+x"(negative));
    const __m128i h0 =
        _mm256_cvtps_ph(_mm256_mul_ps(positive, d), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m128i h1 =
        _mm256_cvtps_ph(_mm256_mul_ps(negative, d), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    const __m256i low = _mm256_broadcastsi128_si256(
        _mm_packus_epi16(_mm_and_si128(h0, low_byte), _mm_and_si128(h1, low_byte)));
    const __m256i high = _mm256_broadcastsi128_si256(
        _mm_packus_epi16(_mm_srli_epi16(h0, 8), _mm_srli_epi16(h1, 8)));
    const __m256i bytes =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes_ + 32 * block));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i codes[2] = {_mm256_and_si256(bytes, nibble),
                              _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)};
    for (int h = 0; h < 2; ++h) {  // weights 32 h .. 32 h + 31
      const __m256i lo = _mm256_shuffle_epi8(low, codes[h]);
      const __m256i hi = _mm256_shuffle_epi8(high, codes[h]);
      store_unpacked_halves(_mm256_unpacklo_epi8(lo, hi), _mm256_unpackhi_epi8(lo, hi),
                            out + 32 * h);
    }
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

// The vector launchers' planes.
template <>
struct decoder_of<fp4_format> {
  static fp4_decoder make(const fp4_format::planes& p, int64_t in_features) {
    return {p.weight, p.scales, in_features};
  }
};

}  // namespace host
