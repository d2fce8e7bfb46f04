// fp8_e4m3 (qtype 15) on the device: the layout of formats/fp8_e4m3_layout.h (one code byte a
// weight, one float32 scale a block; code c spells the half (pattern(c) >> 1) & 0xBFFF of the
// fp8_e5m2 pattern, times the block's scale rounded to half).
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp8_e4m3_layout.h"
#include "formats/fp8_e5m2.h"

struct fp8_e4m3_format : fp8_e4m3_layout {
  // The NBLK * 64 half weights of NBLK consecutive blocks of one row, from their code bytes and
  // their float32 scales as NBLK 32-bit words.
  template <int NBLK>
  static ESIMD_INLINE formats::simd<sycl::half, NBLK * 64> decode(
      const formats::simd<uint8_t, NBLK * code_bytes>& codes,
      const formats::simd<uint32_t, NBLK * scale_bytes / 4>& scale_words) SYCL_ESIMD_FUNCTION {
    using formats::simd;
    simd<uint8_t, NBLK * 128> bytes = formats::fp8_patterns<NBLK * 64>(codes);
    simd<int16_t, NBLK * 64> p = bytes.template bit_cast_view<int16_t>();
    simd<uint32_t, NBLK> words = scale_words;
    simd<float, NBLK> sf = words.template bit_cast_view<float>();
    simd<sycl::half, NBLK> d = sf;  // round to nearest even
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<int16_t, 64> x = p.template select<64, 1>(64 * j);
      x = simd<int16_t, 64>(x >> pattern_shift);
      x = simd<int16_t, 64>(x & static_cast<int16_t>(keep_mask));
      simd<sycl::half, 64> h = x.template bit_cast_view<sycl::half>();
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};
