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

struct q8_0_format {
  static constexpr int qtype = 8;
  static constexpr int block_weights = 64;
  static constexpr int code_bytes = 64;  // code plane bytes of one block
  static constexpr int scale_bytes = 4;  // scale plane bytes of one block (one float32)
  static_assert(code_bytes + scale_bytes == format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);
  static constexpr bool super_blocks = false;

  struct planes {
    const uint8_t* weight;
    const uint8_t* scales;
  };

  // The planes of a weight buffer at `weight` (device addresses).
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    return {weight, weight + in_features * output_size / block_weights * code_bytes};
  }

  const uint8_t* codes;      // the row's first code
  const uint8_t* scale_row;  // the row's first scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 64> codes;
    sycl::ext::intel::esimd::simd<float, 4> scales;
  };

  q8_0_format(const planes& p, uint64_t in_features, uint64_t row)
      : codes(p.weight + row * (in_features / block_weights * code_bytes)),
        scale_row(p.scales + row * (in_features / block_weights) * scale_bytes) {}

  // The loads of step s. Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    namespace lsc = sycl::ext::intel::experimental::esimd;
    using lsc::cache_hint;
    using lsc::lsc_data_size;
    raw r;
    r.codes = lsc::lsc_block_load<uint32_t, 64, lsc_data_size::default_size, cache_hint::uncached,
                                  cache_hint::uncached>(
        reinterpret_cast<const uint32_t*>(codes + s * 256));
    r.scales = lsc::lsc_block_load<float, 4, lsc_data_size::default_size, cache_hint::cached,
                                   cache_hint::uncached>(
        reinterpret_cast<const float*>(scale_row + s * 16));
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
