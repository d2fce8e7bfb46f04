// fp4 (qtype 16): a code plane of 32 bytes per 64-weight block (byte t holds weight t in its low
// nibble and weight 32 + t in its high nibble), then a plane of one fp16 scale per block, both
// in row order. A code is a sign bit (bit 3) and a magnitude index m (bits 0-2); it decodes to
// the half with low byte 0 and high byte 40 + 16m (m < 2) or 56 + 2m, ORed with 0x80 for a
// negative sign: +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6. The weight is that half times the block's
// scale, rounded once.
//
// The constexpr struct fp4_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <array>
#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/planes.h"

namespace formats {

// What an fp4 code spells: a code is a sign and a magnitude index m.
struct fp4_codes {
  static constexpr uint8_t sign_bit = 0x08;        // the sign of a code
  static constexpr uint8_t magnitude_mask = 0x07;  // the magnitude index m of a code
  // The high byte of a code's half: small_base + (m << small_shift) for m < small_magnitudes,
  // large_base + (m << large_shift) above, ORed with half_sign for a negative code.
  static constexpr int small_magnitudes = 2;
  static constexpr uint8_t small_base = 40;
  static constexpr int small_shift = 4;
  static constexpr uint8_t large_base = 56;
  static constexpr int large_shift = 1;
  static constexpr uint8_t half_sign = 0x80;

  static constexpr uint8_t high_byte(int code) {
    const int m = code & magnitude_mask;
    const int magnitude =
        m < small_magnitudes ? small_base + (m << small_shift) : large_base + (m << large_shift);
    return static_cast<uint8_t>(magnitude | ((code & sign_bit) ? half_sign : 0));
  }
};

}  // namespace formats

struct fp4_layout : formats::nibble_table_layout<formats::nibble_order::split, 1>,
                    formats::fp4_codes {
  static constexpr int qtype = 16;
  // The codes' halves: the high byte above, the low byte 0.
  static constexpr std::array<uint16_t, 16> values = [] {
    std::array<uint16_t, 16> v{};
    for (int q = 0; q < 16; ++q) {
      v[q] = static_cast<uint16_t>(formats::fp4_codes::high_byte(q) << 8);
    }
    return v;
  }();
};
static_assert(formats::blocks_listed<fp4_layout>::value);

// fp4 (qtype 16) on the device: the layout above (4-bit codes in the split
// nibble order, one fp16 scale a block, each code a sign and a magnitude index spelling the high
// byte of its half).
//
// The vector kernels read a row through fp4_format, a step of 256 weights (four blocks) at a
// time.
struct fp4_format : formats::code_and_scale_rows<fp4_layout> {
  using code_and_scale_rows::code_and_scale_rows;

  struct raw {
    static constexpr int code_words = step_blocks * code_bytes / 4;
    static constexpr int scale_words = step_blocks * scale_bytes / 4;
    sycl::ext::intel::esimd::simd<uint32_t, code_words> codes;    // four blocks' codes
    sycl::ext::intel::esimd::simd<uint32_t, scale_words> scales;  // four fp16 scales
  };

  // The loads of step s. Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    raw r;
    r.codes = formats::load_words<raw::code_words, cache_hint::uncached, cache_hint::uncached>(
        code_row + step_blocks * code_bytes * s);
    r.scales = formats::load_words<raw::scale_words, cache_hint::cached, cache_hint::uncached>(
        scale_row + step_blocks * scale_bytes * s);
    return r;
  }

  // The four scales of the step.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, step_blocks> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Block j of the step, unscaled: each code moved into the upper nibble of a byte lane (its
  // place among the block's codes by the nibble order), its half's high byte computed lane-wise
  // from the magnitude index m, placed in the odd bytes of zeroed halves. Both forms of the
  // vector kernels decode through it.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& r, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    // The code's sign, in the upper nibble, is already the sign of the half's high byte.
    static_assert((sign_bit << formats::nibble_bits) == half_sign);
    constexpr formats::nibble_places at = formats::nibble_places_of(order, code_bytes);
    simd<uint8_t, code_bytes> bytes =
        r.codes.template bit_cast_view<uint8_t>().template select<code_bytes, 1>(code_bytes * j);
    simd<uint8_t, 64> v;
    v.template select<code_bytes, at.stride>(at.low) =
        simd<uint8_t, code_bytes>(bytes << formats::nibble_bits);
    v.template select<code_bytes, at.stride>(at.high) = bytes;
    simd<uint8_t, 64> m = (v >> formats::nibble_bits) & magnitude_mask;
    simd<uint8_t, 64> small = small_base + (m << small_shift);
    simd<uint8_t, 64> large = large_base + (m << large_shift);
    simd<uint8_t, 64> high;
    high.merge(small, large, m < small_magnitudes);
    high = high | (v & half_sign);
    simd<uint8_t, 128> halves(0);
    halves.template select<64, 2>(1) = high;
    return halves.template bit_cast_view<sycl::half>();
  }
};
