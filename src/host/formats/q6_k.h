// Host decoder of q6_k weights: super-blocks of 256 weights, 16 sub-blocks of 16.
//
// Four planes, each in row order: plane2 (16 words a super-block, the high 2 bits of every
// code), plane4 (32 words, the low 4 bits), sub_scales (16 signed bytes) and super_scale (one
// fp16 d). Code c of sub-block j stands for half((c - 32) * (sc_j * d)), both products in fp32,
// rounded once to half.
//
// The codes come from 64 words whose bytes are codes 0..255 in order: word k takes its low
// nibbles from plane4 word k / 2 (its high nibbles for even k, its low nibbles for odd k) and
// its bits 5, 4 from bits 7 - 2 m, 6 - 2 m of each byte of plane2 word k / 4, m = k % 4.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "formats/q6_k.h"
#include "host/decoder.h"
#include "host/half.h"

namespace host {

struct q6_k_decoder {
  static constexpr int block_weights = 256;

  q6_k_decoder(const uint8_t* plane2, const uint8_t* plane4, const uint8_t* sub_scales,
               const uint8_t* super_scale, int64_t in_features)
      : plane2_(plane2),
        plane4_(plane4),
        sub_scales_(sub_scales),
        super_scale_(super_scale),
        blocks_(in_features >> 8) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    uint16_t bits;
    std::memcpy(&bits, super_scale_ + 2 * block, sizeof bits);
    const float d = half_to_float(bits);
    const int8_t* sc = reinterpret_cast<const int8_t*>(sub_scales_ + 16 * block);
    const uint8_t* p4 = plane4_ + 128 * block;
    const uint8_t* p2 = plane2_ + 64 * block;
    const __m256i low_shift = _mm256_setr_epi32(4, 0, 4, 0, 4, 0, 4, 0);
    const __m256i high_shift = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i pick4 = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i pick2 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    alignas(32) uint8_t codes[256];
    for (int c = 0; c < 8; ++c) {  // words 8 c .. 8 c + 7: codes 32 c .. 32 c + 31
      const __m256i q = _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p4 + 16 * c)));
      const __m256i p = _mm256_castsi128_si256(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2 + 8 * c)));
      const __m256i low = _mm256_and_si256(
          _mm256_srlv_epi32(_mm256_permutevar8x32_epi32(q, pick4), low_shift),
          _mm256_set1_epi32(0x0F0F0F0F));
      const __m256i high = _mm256_and_si256(
          _mm256_srli_epi32(_mm256_sllv_epi32(_mm256_permutevar8x32_epi32(p, pick2), high_shift),
                            2),
          _mm256_set1_epi32(0x30303030));
      _mm256_store_si256(reinterpret_cast<__m256i*>(codes + 32 * c), _mm256_or_si256(low, high));
    }
    const __m256i bias = _mm256_set1_epi32(32);
    for (int j = 0; j < 16; ++j) {
      const __m256 ds = _mm256_set1_ps(static_cast<float>(sc[j]) * d);
      for (int e = 0; e < 16; e += 8) {
        const __m256i c = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + 16 * j + e)));
        const __m256 y = _mm256_cvtepi32_ps(_mm256_sub_epi32(c, bias));
        _mm256_storeu_ps(out + 16 * j + e, round_half(_mm256_mul_ps(y, ds)));
      }
    }
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(plane4_ + 128 * block, 128 * static_cast<size_t>(count));
    prefetch_bytes(plane2_ + 64 * block, 64 * static_cast<size_t>(count));
    prefetch_bytes(sub_scales_ + 16 * block, 16 * static_cast<size_t>(count));
    prefetch_bytes(super_scale_ + 2 * block, 2 * static_cast<size_t>(count));
  }

 private:
  const uint8_t* plane2_;
  const uint8_t* plane4_;
  const uint8_t* sub_scales_;
  const uint8_t* super_scale_;
  int64_t blocks_;  // super-blocks per weight row
};

// The vector launchers' planes.
template <>
struct decoder_of<q6_k_format> {
  static q6_k_decoder make(const q6_k_format::planes& p, int64_t in_features) {
    const auto bytes = [](const void* q) { return static_cast<const uint8_t*>(q); };
    return {bytes(p.plane2), bytes(p.plane4), bytes(p.sub_scales), bytes(p.super_scale),
            in_features};
  }
};

}  // namespace host
