// Host decoder of q4_k weights: super-blocks of 256 weights, eight sub-blocks of 32
// (formats/q4_k.h). Code q of sub-block j stands for half(q * a_j - b_j) with
// a_j = scale_j * d and b_j = min_j * dmin, all in fp32: the products are exact, the difference
// rounds once in fp32, then once to half.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q4_k.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/half.h"

QUARVEL_ENGINE_BEGIN

// The decoder of a format of layout L (the q4_k layout's vocabulary).
template <class L>
struct nibble_super_block_decoder {
  static constexpr int block_weights = L::block_weights;
  static constexpr formats::nibble_places at = formats::nibble_places_of(L::order, L::group_bytes);
  static_assert(L::order == formats::nibble_order::split && at.low == 0,
                "a group's low nibbles are its first codes, its high nibbles the others");
  static_assert(L::group_bytes == sizeof(__m128i), "a sub-block's codes are one 128-bit load");

  nibble_super_block_decoder(const uint8_t* quants, const uint8_t* sub_scales,
                             const uint8_t* super_scales, int64_t in_features)
      : quants_(quants),
        sub_scales_(sub_scales),
        super_scales_(super_scales),
        blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t factors[L::super_scales_bytes / sizeof(uint16_t)];
    std::memcpy(factors, super_scales_ + L::super_scales_bytes * block, sizeof factors);
    const float d = half_to_float(factors[L::d_half]);
    const float dmin = half_to_float(factors[L::dmin_half]);
    const uint8_t* records = sub_scales_ + L::sub_scales_bytes * block;
    const uint8_t* bytes = quants_ + L::quants_bytes * block;
    const __m128i nibble = _mm_set1_epi8(formats::nibble_mask);
    for (int j = 0; j < L::sub_blocks; ++j) {
      const uint8_t* record = records + L::sub_record_bytes * j;
      const vfloat a = vset1(static_cast<float>(record[L::scale_byte]) * d);
      const vfloat m = vset1(static_cast<float>(record[L::min_byte]) * dmin);
      const __m128i codes =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + L::group_bytes * j));
      const __m128i halves[2] = {
          _mm_and_si128(codes, nibble),
          _mm_and_si128(_mm_srli_epi16(codes, formats::nibble_bits), nibble)};
      const int places[2] = {at.low, at.high};
      for (int h = 0; h < 2; ++h) {  // the low, then the high nibbles
        for (int e = 0; e < 16; e += kLanes) {
          const vfloat q = vcvt_u8(e == 0 ? halves[h] : _mm_srli_si128(halves[h], 8));
          vstore(out + L::sub_block_weights * j + places[h] + e, round_half(vsub(vmul(q, a), m)));
        }
      }
    }
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(quants_ + L::quants_bytes * block, L::quants_bytes * static_cast<size_t>(count));
    prefetch_bytes(sub_scales_ + L::sub_scales_bytes * block,
                   L::sub_scales_bytes * static_cast<size_t>(count));
    prefetch_bytes(super_scales_ + L::super_scales_bytes * block,
                   L::super_scales_bytes * static_cast<size_t>(count));
  }

 private:
  const uint8_t* quants_;
  const uint8_t* sub_scales_;
  const uint8_t* super_scales_;
  int64_t blocks_;  // super-blocks per weight row
};

using q4_k_decoder = nibble_super_block_decoder<q4_k_layout>;

// The vector launchers' planes.
template <>
struct decoder_of<q4_k_format> {
  template <class P>
  static q4_k_decoder make(const P& p, int64_t in_features) {
    return {p.quants, p.sub_scales, static_cast<const uint8_t*>(p.super_scales), in_features};
  }
};

QUARVEL_ENGINE_END
