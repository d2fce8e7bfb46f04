// q8_0 (qtype 8): a code plane of one signed byte per weight, weight row after weight row, then
// a scale plane of one little-endian float32 scale per 64-weight block in the same order.
// Weight k of a row stands for half(half(d) * half(q)) with q its code and d the scale of block
// k / 64.
//
// The vector kernels read a row through q8_0_format, a step of 256 weights (four blocks) at a
// time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/planes.h"

struct q8_0_format : formats::code_and_scale_rows<8, 64, 4> {
  using code_and_scale_rows::code_and_scale_rows;

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 64> codes;
    sycl::ext::intel::esimd::simd<float, 4> scales;
  };


  // The loads of step s. Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    raw r;
    r.codes =
        formats::load_words<64, cache_hint::uncached, cache_hint::uncached>(code_row + s * 256);
    r.scales = formats::load_words<4, cache_hint::cached, cache_hint::uncached>(scale_row + s * 16)
                   .bit_cast_view<float>();
    return r;
  }

  // The four scales of the step, rounded to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 4> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return sycl::ext::intel::esimd::simd<sycl::half, 4>(r.scales);
  }

  // The 64 codes of block j of the step as half (exact).
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& r, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<int8_t, 64> q = r.codes.template bit_cast_view<int8_t>().template select<64, 1>(64 * j);
    return simd<sycl::half, 64>(q);
  }
};
