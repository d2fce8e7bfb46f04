// q8_0 (qtype 8): a code plane of one signed byte per weight, weight row after weight row, then
// a scale plane of one little-endian float32 scale per 64-weight block in the same order.
// Weight k of a row stands for half(half(d) * half(q)) with q its code and d the scale of block
// k / 64.
//
// The constexpr struct q8_0_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/planes.h"

struct q8_0_layout : formats::code_and_scale_layout<64, 4> {
  static constexpr int qtype = 8;
  using code_type = int8_t;  // a code is its value
};
static_assert(formats::blocks_listed<q8_0_layout>::value);

// q8_0 (qtype 8) on the device: the layout above (one signed code byte a
// weight, one float32 scale a block; weight half(half(d) * half(q))).
//
// The vector kernels read a row through q8_0_format, a step of 256 weights (four blocks) at a
// time.
struct q8_0_format : formats::code_and_scale_rows<q8_0_layout> {
  using code_and_scale_rows::code_and_scale_rows;

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * code_bytes / 4> codes;
    sycl::ext::intel::esimd::simd<float, step_blocks * scale_bytes / 4> scales;
  };

  // The loads of step s. Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    constexpr int code_words = step_blocks * code_bytes / 4;
    constexpr int scale_words = step_blocks * scale_bytes / 4;
    raw r;
    r.codes = formats::load_words<code_words, cache_hint::uncached, cache_hint::uncached>(
        code_row + s * (step_blocks * code_bytes));
    r.scales = formats::load_words<scale_words, cache_hint::cached, cache_hint::uncached>(
                   scale_row + s * (step_blocks * scale_bytes))
                   .bit_cast_view<float>();
    return r;
  }

  // The four scales of the step, rounded to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, step_blocks> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return sycl::ext::intel::esimd::simd<sycl::half, step_blocks>(r.scales);
  }

  // The 64 codes of block j of the step as half (exact).
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& r, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<code_type, code_bytes> q =
        r.codes.template bit_cast_view<code_type>().template select<code_bytes, 1>(code_bytes * j);
    return simd<sycl::half, 64>(q);
  }
};
