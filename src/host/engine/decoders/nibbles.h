// Host decoding of the nibble-table formats (formats::nibble_table_layout: q4_0, q4_0_woq, q4_1,
// fp4): every 64-weight block has only 16 possible weights, so a block's weights are a 16-entry
// table of halves, built from its scale record and the layout's value table, read per code with
// a byte shuffle (a lane permute in the avx512 engine, host/simd.h).
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>

#include "formats/layout.h"
#include "host/engine/half.h"

QUARVEL_ENGINE_BEGIN

// The half at p (a scale record's field), as float.
inline float half_at(const uint8_t* p) {
  uint16_t bits;
  __builtin_memcpy(&bits, p, sizeof bits);
  return half_to_float(bits);
}

// The decoder of a nibble-table format of layout L: code plane and scale plane both block after
// block in row order, the codes in the layout's nibble order.
template <class L>
struct nibble_table_decoder {
  static constexpr int block_weights = L::block_weights;
  static_assert(L::code_bytes == sizeof(__m256i), "a block's codes are one 256-bit load");

  nibble_table_decoder(const uint8_t* codes, const uint8_t* scales, int64_t in_features)
      : codes_(codes), scales_(scales), blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    const int64_t block = n * blocks_ + b;
    const half_table16 table = table_of(scales_ + block * L::scale_bytes);
    const __m256i bytes =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes_ + block * L::code_bytes));
    const __m256i mask = _mm256_set1_epi8(formats::nibble_mask);
    const __m256i low = _mm256_and_si256(bytes, mask);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, formats::nibble_bits), mask);
    if constexpr (L::order == formats::nibble_order::interleaved) {
      // Codes in weight order: unpacking interleaves per 128-bit lane (weights 0-15 and 32-47,
      // then 16-31 and 48-63); the lane permutes put them in order.
      const __m256i a = _mm256_unpacklo_epi8(low, high);
      const __m256i c = _mm256_unpackhi_epi8(low, high);
      lookup_half_table16(table, _mm256_permute2x128_si256(a, c, 0x20), out);
      lookup_half_table16(table, _mm256_permute2x128_si256(a, c, 0x31), out + block_weights / 2);
    } else {
      // The low nibbles are the codes from the first place on, the high nibbles from theirs.
      constexpr formats::nibble_places at = formats::nibble_places_of(L::order, L::code_bytes);
      static_assert(at.stride == 1 && at.low == 0);
      lookup_half_table16(table, low, out);
      lookup_half_table16(table, high, out + at.high);
    }
  }

  // The block's 16 weights from its scale record: entry q the weight of code q, exactly the half
  // the device decode computes.
  static half_table16 table_of(const uint8_t* record) {
    constexpr int codes = 1 << formats::nibble_bits;
    static_assert(L::values.size() == codes && codes == 16, "two eight-entry halves");
    static constexpr std::array<float, codes> values = [] {
      std::array<float, codes> v{};
      for (int q = 0; q < codes; ++q) v[q] = formats::half_value(L::values[q]);
      return v;
    }();
    // The values as data the compiler cannot see: a product with an entry that is another's
    // negation must not become a negated product, which would flip the sign of a NaN scale.
#if defined(QUARVEL_ENGINE_AVX512)
    const __m512 d = _mm512_set1_ps(half_at(record + sizeof(uint16_t) * L::scale_half));
    __m512 all = _mm512_loadu_ps(values.data());
    asm("" : "+v"(all));
    if constexpr (L::has_min) {
      const __m512 m = _mm512_set1_ps(half_at(record + sizeof(uint16_t) * L::min_half));
      return make_half_table16(half_add(half_mul(all, d), m));
    } else {
      return make_half_table16(_mm512_mul_ps(all, d));
    }
#else
    const __m256 d = _mm256_set1_ps(half_at(record + sizeof(uint16_t) * L::scale_half));
    __m256 first = _mm256_loadu_ps(values.data());
    __m256 second = _mm256_loadu_ps(values.data() + 8);
    asm("" : "+x"(first), "+x"(second));
    if constexpr (L::has_min) {
      const __m256 m = _mm256_set1_ps(half_at(record + sizeof(uint16_t) * L::min_half));
      return make_half_table16(half_add(half_mul(first, d), m), half_add(half_mul(second, d), m));
    } else {
      return make_half_table16(_mm256_mul_ps(first, d), _mm256_mul_ps(second, d));
    }
#endif
  }

 private:
  const uint8_t* codes_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

// The decoder of the nibble-table format of layout L from the planes its launchers have (the
// batch and tiled launchers' code and scale planes, or the vector launchers' planes).
template <class L>
struct nibble_table_decoder_of {
  static nibble_table_decoder<L> make(const uint8_t* codes, const uint8_t* scales,
                                      int64_t in_features) {
    return {codes, scales, in_features};
  }
  template <class P>
  static nibble_table_decoder<L> make(const P& p, int64_t in_features) {
    return {p.weight, p.scales, in_features};
  }
};

QUARVEL_ENGINE_END
