// Host decoder of fp6 weights: 64-weight blocks of 6-bit codes in two bit planes and one fp16
// scale each (formats/fp6.h). Code c5..c0 stands for the half with bits
// c5 << 15 | c4..c0 << 8 | 0x80, and the weight is half(value * d), one half multiply by the
// block's scale d.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "formats/fp6.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/half.h"

QUARVEL_ENGINE_BEGIN

namespace fp6_detail {

using lanes = std::array<int32_t, 8>;

// Group and quarter of expansion word m of the words 8 h .. 8 h + 7.
template <class L>
constexpr int group_of(int h, int m) {
  return (32 * h + 4 * m) / L::group_weights;
}
template <class L>
constexpr int quarter_of(int m) {
  return (4 * m % L::group_weights) / 4;
}

// The constant vectors of split_six_bit_decoder<L>.
template <class L>
struct tables {
  // Per expansion word: the plane4 and plane2 words it reads and their align shifts.
  static constexpr std::array<lanes, 2> q_word = [] {
    std::array<lanes, 2> w{};
    for (int h = 0; h < 2; ++h)
      for (int m = 0; m < 8; ++m) w[h][m] = L::plane4_word(group_of<L>(h, m), quarter_of<L>(m));
    return w;
  }();
  static constexpr std::array<lanes, 2> p_word = [] {
    std::array<lanes, 2> w{};
    for (int h = 0; h < 2; ++h)
      for (int m = 0; m < 8; ++m) w[h][m] = L::plane2_word(group_of<L>(h, m));
    return w;
  }();
  static constexpr lanes q_align = [] {
    lanes s{};
    for (int m = 0; m < 8; ++m) s[m] = L::plane4_align(quarter_of<L>(m));
    return s;
  }();
  static constexpr lanes p_align = [] {
    lanes s{};
    for (int m = 0; m < 8; ++m) s[m] = L::plane2_align(quarter_of<L>(m));
    return s;
  }();
  // The shuffle of each 128-bit lane's four words: byte 4 w + r of the result (weight r of the
  // quarter) is the byte of word w that serves it.
  static constexpr std::array<uint8_t, 32> byte_order = [] {
    std::array<uint8_t, 32> o{};
    for (int i = 0; i < 32; ++i) {
      const int w = (i % 16) / 4, r = i % 4;
      for (int byte = 0; byte < 4; ++byte) {
        if (L::byte_weight[byte] == r) o[i] = static_cast<uint8_t>(4 * w + byte);
      }
    }
    return o;
  }();
};

}  // namespace fp6_detail

// The decoder of a format of layout L (the fp6 layout's vocabulary) in words of 32 weights: word
// m of a 16-word expansion holds weights 4 m .. 4 m + 3, one quarter. Its bytes combine the
// quarter's plane4 word and plane2 word, each moved up by the layout's align shifts, into the
// high bytes of the quarter's halves by the layout's in-place trick; a byte shuffle then puts
// them in weight order, and unpacking with the layout's low byte makes the halves.
template <class L>
struct split_six_bit_decoder {
  static constexpr int block_weights = L::block_weights;
  static_assert(L::scale_bytes == sizeof(uint16_t), "one fp16 scale a block");
  static_assert(L::rest_shift == 8, "the bytes built are the halves' high bytes");
  static_assert(L::plane4_bytes == sizeof(__m256i) && L::plane2_bytes == sizeof(__m128i),
                "a block's planes are one 256-bit and one 128-bit load");

  split_six_bit_decoder(const uint8_t* plane2, const uint8_t* plane4, const uint8_t* scales,
                        int64_t in_features)
      : plane2_(plane2), plane4_(plane4), scales_(scales), blocks_(in_features / block_weights) {}

  void decode(int64_t n, int64_t b, float* out) const {
    using formats::byte_lanes;
    const int64_t block = n * blocks_ + b;
    uint16_t scale;
    std::memcpy(&scale, scales_ + L::scale_bytes * block, sizeof scale);
    const vfloat d = vset1(half_to_float(scale));
    const __m256i q =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane4_ + L::plane4_bytes * block));
    const __m256i p = _mm256_castsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane2_ + L::plane2_bytes * block)));
    const __m256i q_shift = epi32(tables::q_align);
    const __m256i p_shift = epi32(tables::p_align);
    const __m256i order =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables::byte_order.data()));
    const __m256i low_bytes = _mm256_set1_epi8(static_cast<char>(L::half_low_byte));
    for (int h = 0; h < block_weights / 32; ++h) {  // expansion words 8 h .. 8 h + 7
      const __m256i q_words =
          _mm256_sllv_epi32(_mm256_permutevar8x32_epi32(q, epi32(tables::q_word[h])), q_shift);
      const __m256i p_words =
          _mm256_sllv_epi32(_mm256_permutevar8x32_epi32(p, epi32(tables::p_word[h])), p_shift);
      const __m256i sign =
          _mm256_and_si256(p_words, _mm256_set1_epi32(static_cast<int>(byte_lanes(L::sign_mask))));
      const __m256i rest = _mm256_srli_epi32(
          _mm256_or_si256(
              _mm256_and_si256(p_words,
                               _mm256_set1_epi32(static_cast<int>(byte_lanes(L::c4_mask)))),
              _mm256_and_si256(_mm256_srli_epi32(q_words, L::gap),
                               _mm256_set1_epi32(static_cast<int>(byte_lanes(L::low_mask))))),
          L::gap);
      const __m256i high = _mm256_shuffle_epi8(_mm256_or_si256(sign, rest), order);
      store_unpacked_halves(_mm256_unpacklo_epi8(low_bytes, high),
                            _mm256_unpackhi_epi8(low_bytes, high), out + 32 * h);
    }
    for (int i = 0; i < block_weights; i += kLanes) vstore(out + i, half_mul(vload(out + i), d));
  }

  [[gnu::always_inline]] void prefetch(int64_t n, int64_t b, int count) const {
    const int64_t block = n * blocks_ + b;
    prefetch_bytes(plane4_ + L::plane4_bytes * block, L::plane4_bytes * static_cast<size_t>(count));
    prefetch_bytes(plane2_ + L::plane2_bytes * block, L::plane2_bytes * static_cast<size_t>(count));
    prefetch_bytes(scales_ + L::scale_bytes * block, L::scale_bytes * static_cast<size_t>(count));
  }

 private:
  using lanes = fp6_detail::lanes;
  using tables = fp6_detail::tables<L>;
  static __m256i epi32(const lanes& a) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.data()));
  }

  const uint8_t* plane2_;
  const uint8_t* plane4_;
  const uint8_t* scales_;
  int64_t blocks_;  // blocks per weight row
};

using fp6_decoder = split_six_bit_decoder<fp6_layout>;

// The vector launchers' planes.
template <>
struct decoder_of<fp6_format> {
  template <class P>
  static fp6_decoder make(const P& p, int64_t in_features) {
    const auto bytes = [](const void* q) { return static_cast<const uint8_t*>(q); };
    return {bytes(p.plane2), bytes(p.plane4), p.scales, in_features};
  }
};

QUARVEL_ENGINE_END
