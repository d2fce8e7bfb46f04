// Host decoder of q4_0: per 64-weight block 32 code bytes in the split nibble order in the code
// plane and one half scale d in the scale plane. Code q stands for half(q - 8) * d, rounded once.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "formats/q4_0.h"
#include "host/decoder.h"
#include "host/formats/nibbles.h"

namespace host {

// The 16 weights half(q - 8) * d of a block, q = 0 .. 15: q - 8 is exact in float, the product
// of two halves too, so one rounding gives the half product.
struct offset_int4_table {
  static half_table16 of(const uint8_t* record) {
    const __m256 d = _mm256_set1_ps(half_at(record));
    const __m256 low = _mm256_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1);
    const __m256 high = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    return make_half_table16(_mm256_mul_ps(low, d), _mm256_mul_ps(high, d));
  }
};

using q4_0_decoder = nibble_table_decoder<offset_int4_table, 2, false>;

// The batch and tiled launchers' planes.
template <>
struct decoder_of<q4_0_format> {
  static q4_0_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
