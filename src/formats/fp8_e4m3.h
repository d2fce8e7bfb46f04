// fp8_e4m3 (qtype 15): a code plane of one byte per weight, weight row after weight row, then a
// scale plane of one little-endian float32 scale per 64-weight block in the same order. A code
// becomes the pattern (code << 8) | 0x80 of fp8_e5m2 (formats/fp8_e5m2.h), shifted right
// by one as a signed 16-bit value and ANDed with 0xBFFF, which moves the four exponent bits into
// half's exponent field unchanged; the half it spells is multiplied by the block's scale
// converted to half (round to nearest even), the product rounded once. Stored weights were made
// for exactly this decode (values half a step away from zero, a factor of 2^-8 in every value),
// so it stays as it is.
//
// The constexpr struct fp8_e4m3_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp8_e5m2.h"
#include "formats/layout.h"

struct fp8_e4m3_layout : formats::code_and_scale_layout<64, 4> {
  static constexpr int qtype = 15;
  using pattern_layout = fp8_e5m2_layout;  // the layout of the patterns shifted

  // Code c stands for the half with bits (fp8_e5m2 pattern >> pattern_shift) & keep_mask, the
  // shift arithmetic (the sign bit is copied).
  static constexpr int pattern_shift = 1;
  static constexpr uint16_t keep_mask = 0xBFFF;
  static constexpr uint16_t unscaled(uint8_t c) {
    const int16_t p = static_cast<int16_t>(pattern_layout::pattern(c));
    return static_cast<uint16_t>((p >> pattern_shift) & keep_mask);
  }
};
static_assert(formats::blocks_listed<fp8_e4m3_layout>::value);

// fp8_e4m3 (qtype 15) on the device: the layout above (one code byte a
// weight, one float32 scale a block; code c spells the half (pattern(c) >> 1) & 0xBFFF of the
// fp8_e5m2 pattern, times the block's scale rounded to half).
struct fp8_e4m3_format : fp8_e4m3_layout {
  // The NBLK * 64 half weights of NBLK consecutive blocks of one row, from their code bytes and
  // their float32 scales as NBLK 32-bit words.
  template <int NBLK>
  static ESIMD_INLINE formats::simd<sycl::half, NBLK * 64> decode(
      const formats::simd<uint8_t, NBLK * code_bytes>& codes,
      const formats::simd<uint32_t, NBLK * scale_bytes / 4>& scale_words) SYCL_ESIMD_FUNCTION {
    using formats::simd;
    simd<uint8_t, NBLK* 128> bytes = formats::fp8_patterns<NBLK * 64>(codes);
    simd<int16_t, NBLK* 64> p = bytes.template bit_cast_view<int16_t>();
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
