// q4_1 (qtype 3): blocks of 64 weights in two planes: a code plane of 32 bytes a block (split
// nibble order, as q4_0), then a plane of one (d, m) pair of fp16 values a block, d first. Code
// q stands for half(q) * d + m, the product rounded to half before the minimum is added.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/nibbles.h"

struct q4_1_format {
  static constexpr int qtype = 3;
  static constexpr int block_weights = 64;
  static constexpr int code_bytes = 32;  // code plane bytes of one block
  static constexpr int scale_bytes = 4;  // (d, m) plane bytes of one block
  static_assert(code_bytes + scale_bytes == format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);

  // Byte offset of the (d, m) plane in the weight buffer.
  static constexpr uint64_t scale_plane(uint64_t in_features, uint64_t output_size) {
    return in_features * output_size / block_weights * code_bytes;
  }

  // The NBLK * 64 half weights of NBLK consecutive blocks of one row, from their code bytes and
  // their (d, m) pairs as NBLK 32-bit words.
  template <int NBLK>
  static ESIMD_INLINE formats::simd<sycl::half, NBLK * 64> decode(
      const formats::simd<uint8_t, NBLK * code_bytes>& codes,
      const formats::simd<uint32_t, NBLK * scale_bytes / 4>& pair_words) SYCL_ESIMD_FUNCTION {
    using formats::simd;
    simd<uint32_t, NBLK> words = pair_words;
    // Half 2j is d of block j, half 2j + 1 its m.
    simd<sycl::half, 2 * NBLK> dm = words.template bit_cast_view<sycl::half>();
    simd<uint8_t, NBLK* 32> c = codes;
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<sycl::half, 64> h = formats::unpack_nibbles<32, false>(bytes);
      simd<sycl::half, 64> scaled = h * dm[2 * j];
      w.template select<64, 1>(64 * j) = scaled + dm[2 * j + 1];
    }
    return w;
  }
};
