// fp4 (qtype 16): a code plane of 32 bytes per 64-weight block (byte t holds weight t in its low
// nibble and weight 32 + t in its high nibble), then a plane of one fp16 scale per block, both
// in row order. A code is a sign bit (bit 3) and a magnitude index m (bits 0-2); it decodes to
// the half with low byte 0 and high byte 40 + 16m (m < 2) or 56 + 2m, ORed with 0x80 for a
// negative sign: +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6. The weight is that half times the block's
// scale, rounded once.
//
// The vector kernels read a row through fp4_format, a step of 256 weights (four blocks) at a
// time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/planes.h"

struct fp4_format : formats::code_and_scale_rows<16, 32, 2> {
  using code_and_scale_rows::code_and_scale_rows;

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 32> codes;  // 128 code bytes: four blocks of 32
    sycl::ext::intel::esimd::simd<uint32_t, 2> scales;  // four fp16 scales
  };


  // The loads of step s. Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    raw r;
    r.codes =
        formats::load_words<32, cache_hint::uncached, cache_hint::uncached>(code_row + 128 * s);
    r.scales = formats::load_words<2, cache_hint::cached, cache_hint::uncached>(scale_row + 8 * s);
    return r;
  }

  // The four scales of the step.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 4> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Block j of the step, unscaled: each code moved into the upper nibble of a byte lane (lanes
  // 0-31 the low nibbles, 32-63 the high nibbles), its half's high byte computed lane-wise from
  // the magnitude index m, placed in the odd bytes of zeroed halves. Both forms of the vector
  // kernels decode through it.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& r, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint8_t, 32> bytes =
        r.codes.template bit_cast_view<uint8_t>().template select<32, 1>(32 * j);
    simd<uint8_t, 64> v;
    v.template select<32, 1>(0) = simd<uint8_t, 32>(bytes << 4);
    v.template select<32, 1>(32) = bytes;
    simd<uint8_t, 64> m = (v >> 4) & 7;
    simd<uint8_t, 64> small = 40 + (m << 4);
    simd<uint8_t, 64> large = 56 + (m << 1);
    simd<uint8_t, 64> high;
    high.merge(small, large, m < 2);
    high = high | (v & 0x80);
    simd<uint8_t, 128> halves(0);
    halves.template select<64, 2>(1) = high;
    return halves.template bit_cast_view<sycl::half>();
  }
};
