// Host decoder of q4_0_woq: the q4_0 block with its nibbles interleaved (byte i: weight 2i in
// the low nibble, weight 2i + 1 in the high nibble); code q stands for half(q - 8) * d.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q4_0_woq.h"
#include "host/decoder.h"
#include "host/formats/q4_0.h"
#include "host/half.h"

namespace host {

struct q4_0_woq_decoder {
  static constexpr int block_weights = 64;

  q4_0_woq_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / 64) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t d;
    std::memcpy(&d, scales_ + block * 2, sizeof d);
    const half_table16 table = offset_int4_table(d);
    __m256i low, high;
    split_nibbles(codes_ + block * 32, low, high);
    // Codes in weight order: unpacking interleaves per 128-bit lane (weights 0-15 and 32-47,
    // then 16-31 and 48-63); the lane permutes put them in order.
    const __m256i a = _mm256_unpacklo_epi8(low, high);
    const __m256i c = _mm256_unpackhi_epi8(low, high);
    lookup_half_table16(table, _mm256_permute2x128_si256(a, c, 0x20), out);
    lookup_half_table16(table, _mm256_permute2x128_si256(a, c, 0x31), out + 32);
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;
};

// The batch and tiled launchers' planes.
template <>
struct decoder_of<q4_0_woq_format> {
  static q4_0_woq_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
