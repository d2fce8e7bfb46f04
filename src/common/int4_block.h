// The 4-bit blocks of the batch-kernel families: 64 weights as 32 code bytes of two nibbles
// each, in one of two nibble orders, and the decode of the blocks with one fp16 scale
// (q4_0, q4_0_woq).
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

namespace int4_detail {

using sycl::ext::intel::esimd::simd;

// The 64 codes of one block's 32 bytes. Split order (INTERLEAVED false): byte i holds weight i
// in the low nibble and weight 32 + i in the high nibble. Interleaved order: byte i holds
// weight 2i in the low nibble and weight 2i + 1 in the high nibble.
template <bool INTERLEAVED>
ESIMD_INLINE simd<uint8_t, 64> unpack_nibbles(const simd<uint8_t, 32>& bytes)
    SYCL_ESIMD_FUNCTION {
  constexpr int STRIDE = INTERLEAVED ? 2 : 1;
  constexpr int HIGH = INTERLEAVED ? 1 : 32;
  simd<uint8_t, 64> q;
  q.template select<32, STRIDE>(0) = bytes & static_cast<uint8_t>(0x0F);
  q.template select<32, STRIDE>(HIGH) = bytes >> static_cast<uint8_t>(4);
  return q;
}

}  // namespace int4_detail

// Block of 32 code bytes in the given nibble order and one fp16 scale d; code q stands for
// (q - 8) * d.
template <bool INTERLEAVED>
struct int4_scaled_format {
  static constexpr int code_bytes = 32;
  static constexpr int scale_bytes = 2;

  template <int NBLK>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, NBLK * 64> decode(
      const sycl::ext::intel::esimd::simd<uint8_t, NBLK * 32>& codes,
      const sycl::ext::intel::esimd::simd<uint32_t, NBLK / 2>& scale_words) SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint32_t, NBLK / 2> words = scale_words;
    simd<sycl::half, NBLK> d = words.template bit_cast_view<sycl::half>();
    simd<uint8_t, NBLK * 32> c = codes;
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<int32_t, 64> v = int4_detail::unpack_nibbles<INTERLEAVED>(bytes);
      v = v - 8;
      simd<sycl::half, 64> h = v;
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};
