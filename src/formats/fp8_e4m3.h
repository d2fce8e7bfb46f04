// fp8_e4m3 (qtype 15): a code plane of one byte per weight, weight row after weight row, then a
// scale plane of one little-endian float32 scale per 64-weight block in the same order. A code
// becomes the pattern (code << 8) | 0x80 of fp8_e5m2 (formats/fp8_e5m2.h), shifted right by one
// as a signed 16-bit value and ANDed with 0xBFFF, which moves the four exponent bits into half's
// exponent field unchanged; the half it spells is multiplied by the block's scale converted to
// half (round to nearest even), the product rounded once. Stored weights were made for exactly
// this decode (values half a step away from zero, a factor of 2^-8 in every value), so it stays
// as it is.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/fp8_e5m2.h"
#include "formats/planes.h"

struct fp8_e4m3_format : formats::code_and_scale_planes<15, 64, 4> {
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
      x = simd<int16_t, 64>(x >> 1);
      x = simd<int16_t, 64>(x & static_cast<int16_t>(0xBFFF));
      simd<sycl::half, 64> h = x.template bit_cast_view<sycl::half>();
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};
