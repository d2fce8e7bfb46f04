// Host decoder of q6_k weights: super-blocks of 256 weights, 16 sub-blocks of 16
// (formats/q6_k.h). Code c of sub-block j stands for half((c - 32) * (sc_j * d)), both
// products in fp32, rounded once to half.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "formats/q6_k.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/half.h"

QUARVEL_ENGINE_BEGIN

namespace q6_k_detail {

using lanes = std::array<int32_t, 8>;

// f(k) for the code words k = 0 .. 7.
template <class F>
constexpr lanes per_word(F f) {
  lanes a{};
  for (int k = 0; k < 8; ++k) a[k] = f(k);
  return a;
}

}  // namespace q6_k_detail

// The decoder of a format of layout L (the q6_k layout's vocabulary). The codes come as words of
// four, eight words (32 codes) at a time: word k takes its low bits from the layout's plane4
// word, shifted down to bits 3..0, and its high bits from its plane2 word, moved up by the
// align shift to bits 7, 6 and down by the gap.
template <class L>
struct six_bit_super_block_decoder {
  static constexpr int block_weights = L::block_weights;
  // Words 8 c .. 8 c + 7 read the plane words of words 0 .. 7, plane4_words and plane2_words
  // further on, with the same shifts.
  static constexpr int plane4_words = L::plane4_word(8);
  static constexpr int plane2_words = L::plane2_word(8);
  static_assert(
      [] {
        for (int k = 0; k < block_weights / 4; ++k) {
          const int c = k / 8, r = k % 8;
          if (L::plane4_word(k) != L::plane4_word(r) + c * plane4_words ||
              L::plane2_word(k) != L::plane2_word(r) + c * plane2_words ||
              L::plane4_shift(k) != L::plane4_shift(r) ||
              L::plane2_align(k) != L::plane2_align(r)) {
            return false;
          }
        }
        return true;
      }(),
      "every eight code words read their planes alike");
  static_assert(4 * plane4_words == sizeof(__m128i) && 4 * plane2_words == sizeof(uint64_t),
                "the plane words of eight code words are one 128-bit and one 64-bit load");
  static_assert(L::super_scale_bytes == sizeof(uint16_t), "one fp16 scale a super-block");

  six_bit_super_block_decoder(const uint8_t* plane2, const uint8_t* plane4,
                              const uint8_t* sub_scales, const uint8_t* super_scale,
                              int64_t in_features)
      : plane2_(plane2),
        plane4_(plane4),
        sub_scales_(sub_scales),
        super_scale_(super_scale),
        blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    using formats::byte_lanes;
    const int64_t block = n * blocks_ + b;
    uint16_t bits;
    std::memcpy(&bits, super_scale_ + L::super_scale_bytes * block, sizeof bits);
    const float d = half_to_float(bits);
    const int8_t* sc = reinterpret_cast<const int8_t*>(sub_scales_ + L::sub_scales_bytes * block);
    const uint8_t* p4 = plane4_ + L::plane4_bytes * block;
    const uint8_t* p2 = plane2_ + L::plane2_bytes * block;
    const __m256i low_shift = epi32(low_shifts);
    const __m256i high_shift = epi32(high_shifts);
    const __m256i pick4 = epi32(plane4_picks);
    const __m256i pick2 = epi32(plane2_picks);
    alignas(32) uint8_t codes[block_weights];
    for (int c = 0; c < block_weights / 32; ++c) {  // words 8 c .. 8 c + 7: codes 32 c ..
      const __m256i q = _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p4 + 4 * plane4_words * c)));
      const __m256i p = _mm256_castsi128_si256(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2 + 4 * plane2_words * c)));
      const __m256i low =
          _mm256_and_si256(_mm256_srlv_epi32(_mm256_permutevar8x32_epi32(q, pick4), low_shift),
                           _mm256_set1_epi32(static_cast<int>(byte_lanes(L::low_mask))));
      const __m256i high = _mm256_and_si256(
          _mm256_srli_epi32(_mm256_sllv_epi32(_mm256_permutevar8x32_epi32(p, pick2), high_shift),
                            L::gap),
          _mm256_set1_epi32(static_cast<int>(byte_lanes(L::high_mask))));
      _mm256_store_si256(reinterpret_cast<__m256i*>(codes + 32 * c), _mm256_or_si256(low, high));
    }
    // c - offset in float is exact: both are small integers.
    const vfloat offset = vset1(static_cast<float>(L::code_offset));
    for (int j = 0; j < L::sub_blocks; ++j) {
      const vfloat ds = vset1(static_cast<float>(sc[j]) * d);
      for (int e = 0; e < L::sub_block_weights; e += kLanes) {
        const vfloat y = vsub(vload_u8(codes + L::sub_block_weights * j + e), offset);
        vstore(out + L::sub_block_weights * j + e, round_half(vmul(y, ds)));
      }
    }
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(plane4_ + L::plane4_bytes * block, L::plane4_bytes * static_cast<size_t>(count));
    prefetch_bytes(plane2_ + L::plane2_bytes * block, L::plane2_bytes * static_cast<size_t>(count));
    prefetch_bytes(sub_scales_ + L::sub_scales_bytes * block,
                   L::sub_scales_bytes * static_cast<size_t>(count));
    prefetch_bytes(super_scale_ + L::super_scale_bytes * block,
                   L::super_scale_bytes * static_cast<size_t>(count));
  }

 private:
  using lanes = q6_k_detail::lanes;
  static constexpr lanes low_shifts =
      q6_k_detail::per_word([](int k) { return L::plane4_shift(k); });
  static constexpr lanes high_shifts =
      q6_k_detail::per_word([](int k) { return L::plane2_align(k); });
  static constexpr lanes plane4_picks =
      q6_k_detail::per_word([](int k) { return L::plane4_word(k); });
  static constexpr lanes plane2_picks =
      q6_k_detail::per_word([](int k) { return L::plane2_word(k); });
  static __m256i epi32(const lanes& a) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.data()));
  }
  const uint8_t* plane2_;
  const uint8_t* plane4_;
  const uint8_t* sub_scales_;
  const uint8_t* super_scale_;
  int64_t blocks_;  // super-blocks per weight row
};

using q6_k_decoder = six_bit_super_block_decoder<q6_k_layout>;

// The vector launchers' planes.
template <>
struct decoder_of<q6_k_format> {
  template <class P>
  static q6_k_decoder make(const P& p, int64_t in_features) {
    const auto bytes = [](const void* q) { return static_cast<const uint8_t*>(q); };
    return {bytes(p.plane2), bytes(p.plane4), bytes(p.sub_scales), bytes(p.super_scale),
            in_features};
  }
};

QUARVEL_ENGINE_END
