// Host decoder of q4_1: per 64-weight block 32 code bytes in the split nibble order and a
// (d, m) pair of halves, d first; code q stands for half(q) * d + m, the product rounded to
// half, then the sum.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "formats/q4_1.h"
#include "host/decoder.h"
#include "host/formats/nibbles.h"

namespace host {

// The 16 weights of a block, q = 0 .. 15: half(half(q * d) + m).
struct scaled_min_int4_table {
  static half_table16 of(const uint8_t* record) {
    const __m256 d = _mm256_set1_ps(half_at(record));
    const __m256 m = _mm256_set1_ps(half_at(record + 2));
    const __m256 low_q = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 high_q = _mm256_setr_ps(8, 9, 10, 11, 12, 13, 14, 15);
    return make_half_table16(half_add(half_mul(low_q, d), m), half_add(half_mul(high_q, d), m));
  }
};

using q4_1_decoder = nibble_table_decoder<scaled_min_int4_table, 4, false>;

// The batch and tiled launchers' planes.
template <>
struct decoder_of<q4_1_format> {
  static q4_1_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
