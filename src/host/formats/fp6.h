// Host decoder of fp6 weights: 64-weight blocks of 6-bit codes in two bit planes and one fp16
// scale each.
//
// Per block, plane4 has 8 words with bits c3..c0 of every code and plane2 4 words with bits
// c5, c4; the scale plane has one fp16 scale per block; each plane in row order. Code c5..c0
// stands for the half with bits c5 << 15 | c4..c0 << 8 | 0x80, and the weight is
// half(value * d), one half multiply by the block's scale d.
//
// Weight 16 l + 4 g + r of a block (quarter g of group l) takes its low bits from nibble
// g % 2 == 0 ? high : low of plane4 word 2 l + g / 2 and its high bits from bits 7 - 2 g and
// 6 - 2 g of plane2 word l, both in byte 1, 3, 0, 2 of the word for r = 0, 1, 2, 3.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/fp6.h"
#include "host/decoder.h"
#include "host/half.h"

namespace host {

struct fp6_decoder {
  static constexpr int block_weights = 64;

  fp6_decoder(const uint8_t* plane2, const uint8_t* plane4, const uint8_t* scales,
              int64_t in_features)
      : plane2_(plane2), plane4_(plane4), scales_(scales), blocks_(in_features >> 6) {}

  // Word m of a 16-word expansion holds weights 4 m .. 4 m + 3: its bytes combine the plane4
  // word (shifted so that the weight's low bits are bits 7..4 of a byte) and the plane2 word
  // (shifted so that its high bits are bits 7, 6); bytes 1, 3, 0, 2 then become the high bytes
  // of the four halves, whose low byte is 0x80.
  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t scale;
    std::memcpy(&scale, scales_ + 2 * block, sizeof scale);
    const __m256 d = _mm256_set1_ps(half_to_float(scale));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane4_ + 32 * block));
    const __m256i p = _mm256_castsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane2_ + 16 * block)));
    const __m256i q_shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
    const __m256i p_shift = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i order = _mm256_setr_epi8(1, 3, 0, 2, 5, 7, 4, 6, 9, 11, 8, 10, 13, 15, 12, 14,
                                           1, 3, 0, 2, 5, 7, 4, 6, 9, 11, 8, 10, 13, 15, 12, 14);
    const __m256i low_bytes = _mm256_set1_epi8(static_cast<char>(0x80));
    for (int h = 0; h < 2; ++h) {  // words 8 h .. 8 h + 7: weights 32 h .. 32 h + 31
      const __m256i q_words = _mm256_sllv_epi32(
          _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(4 * h, 4 * h, 4 * h + 1, 4 * h + 1,
                                                           4 * h + 2, 4 * h + 2, 4 * h + 3,
                                                           4 * h + 3)),
          q_shift);
      const __m256i p_words = _mm256_sllv_epi32(
          _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(2 * h, 2 * h, 2 * h, 2 * h, 2 * h + 1,
                                                           2 * h + 1, 2 * h + 1, 2 * h + 1)),
          p_shift);
      // Per byte: c5 at bit 7, c4 at bit 4, c3..c0 at bits 3..0.
      const __m256i sign = _mm256_and_si256(p_words, _mm256_set1_epi32(static_cast<int>(0x80808080u)));
      const __m256i rest = _mm256_srli_epi32(
          _mm256_or_si256(_mm256_and_si256(p_words, _mm256_set1_epi32(0x40404040)),
                          _mm256_and_si256(_mm256_srli_epi32(q_words, 2),
                                           _mm256_set1_epi32(0x3C3C3C3C))),
          2);
      const __m256i high = _mm256_shuffle_epi8(_mm256_or_si256(sign, rest), order);
      store_unpacked_halves(_mm256_unpacklo_epi8(low_bytes, high),
                            _mm256_unpackhi_epi8(low_bytes, high), out + 32 * h);
    }
    for (int i = 0; i < 64; i += 8) {
      _mm256_storeu_ps(out + i, half_mul(_mm256_loadu_ps(out + i), d));
    }
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(plane4_ + 32 * block, 32 * static_cast<size_t>(count));
    prefetch_bytes(plane2_ + 16 * block, 16 * static_cast<size_t>(count));
    prefetch_bytes(scales_ + 2 * block, 2 * static_cast<size_t>(count));
  }

 private:
  const uint8_t* plane2_;
  const uint8_t* plane4_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

// The vector launchers' planes.
template <>
struct decoder_of<fp6_format> {
  static fp6_decoder make(const fp6_format::planes& p, int64_t in_features) {
    const auto bytes = [](const void* q) { return static_cast<const uint8_t*>(q); };
    return {bytes(p.plane2), bytes(p.plane4), p.scales, in_features};
  }
};

}  // namespace host
