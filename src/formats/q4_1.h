// q4_1 (qtype 3): blocks of 64 weights in two planes: a code plane of 32 bytes a block (split
// nibble order, as q4_0), then a plane of one (d, m) pair of fp16 values a block, d first. Code
// q stands for half(q) * d + m, the product rounded to half before the minimum is added.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/nibbles.h"
#include "formats/planes.h"

// The scale plane holds the (d, m) pairs.
struct q4_1_format : formats::code_and_scale_planes<3, 32, 4> {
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
    simd<uint8_t, NBLK * 32> c = codes;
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
