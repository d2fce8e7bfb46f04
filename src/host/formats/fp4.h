// Host decoder of fp4 weights: 64-weight blocks of 4-bit codes and one fp16 scale each.
//
// The code plane has 32 bytes per block in the split nibble order (byte t: weight t in its low
// nibble, weight 32 + t in its high nibble), the scale plane one fp16 scale per block, both in
// row order. A code is a sign (bit 3) and a magnitude index m (bits 0-2) standing for +-2^-5,
// 0.5, 1, 1.5, 2, 3, 4, 6; the weight is half(value * d), one half multiply by the block's
// scale d.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "formats/fp4.h"
#include "host/decoder.h"
#include "host/formats/nibbles.h"

namespace host {

// The 16 weights of a block: code c, value c times d, rounded once.
struct fp4_table {
  static half_table16 of(const uint8_t* record) {
    const __m256 d = _mm256_set1_ps(half_at(record));
    const __m256 positive = _mm256_setr_ps(0.03125f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f);
    // The negative values as data of their own: a product with a negated operand must not
    // become a negated product, which would flip the sign of a NaN scale.
    __m256 negative = _mm256_setr_ps(-0.03125f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f);
    asm("" : "+x"(negative));
    return make_half_table16(_mm256_mul_ps(positive, d), _mm256_mul_ps(negative, d));
  }
};

using fp4_decoder = nibble_table_decoder<fp4_table, 2, false>;

// The vector launchers' planes.
template <>
struct decoder_of<fp4_format> {
  static fp4_decoder make(const fp4_format::planes& p, int64_t in_features) {
    return {p.weight, p.scales, in_features};
  }
};

}  // namespace host
