// Host decoding of the formats whose 64-weight blocks are 32 code bytes of two 4-bit codes each
// (q4_0, q4_0_woq, q4_1, fp4): every block has only 16 possible weights, so a block's weights
// are a 16-entry table of halves, built from its scale record, read per code with a byte
// shuffle.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "host/half.h"

namespace host {

// The decoder of such a format: codes in the split nibble order (byte i: weight i in the low
// nibble, weight 32 + i in the high nibble) or the interleaved order (byte i: weights 2i and
// 2i + 1), code plane and scale plane both block after block in row order, SCALE_BYTES of
// scale record per block. Table::of(record) gives the block's table (entry q: the weight of
// code q, exactly the half the device decode computes).
template <class Table, int SCALE_BYTES, bool INTERLEAVED>
struct nibble_table_decoder {
  static constexpr int block_weights = 64;

  nibble_table_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / 64) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    const half_table16 table = Table::of(scales_ + block * SCALE_BYTES);
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes_ + block * 32));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(bytes, mask);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), mask);
    if constexpr (INTERLEAVED) {
      // Codes in weight order: unpacking interleaves per 128-bit lane (weights 0-15 and 32-47,
      // then 16-31 and 48-63); the lane permutes put them in order.
      const __m256i a = _mm256_unpacklo_epi8(low, high);
      const __m256i c = _mm256_unpackhi_epi8(low, high);
      lookup_half_table16(table, _mm256_permute2x128_si256(a, c, 0x20), out);
      lookup_half_table16(table, _mm256_permute2x128_si256(a, c, 0x31), out + 32);
    } else {
      lookup_half_table16(table, low, out);
      lookup_half_table16(table, high, out + 32);
    }
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

// The half at p (a scale record's field), as float.
inline float half_at(const uint8_t* p) {
  uint16_t bits;
  __builtin_memcpy(&bits, p, sizeof bits);
  return half_to_float(bits);
}

}  // namespace host
