// fp4 (qtype 16) on the device: the layout of formats/fp4_layout.h (4-bit codes in the split
// nibble order, one fp16 scale a block, each code a sign and a magnitude index spelling the high
// byte of its half).
//
// The vector kernels read a row through fp4_format, a step of 256 weights (four blocks) at a
// time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp4_layout.h"
#include "formats/planes.h"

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
