// q8_0 vector kernels: the weight reader, the launchers of the two forms (the generic form for 1
// to 64 rows and the exact-row form for 1 to 8 rows) and the list of their instances. Included by
// the files that instantiate the launchers (one per activation type); the dispatcher sees only
// the launcher tables.
//
// q8_0 layout: a code plane of one signed byte per weight, weight row after weight row, then a
// scale plane of one little-endian fp32 scale per 64 weights in the same order. Weight k of a
// row stands for half(half(d) * half(q)) with q its code and d the scale of block k / 64.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"

// The q8_0 data of one weight row, read step by step: 256 codes and their 4 scales per step.
struct q8_0_weights {
  struct planes {
    const uint8_t* weight;
    const uint8_t* scales;
  };
  static constexpr bool super_blocks = false;

  const uint8_t* codes;      // the row's first code
  const uint8_t* scale_row;  // the row's first scale

  struct raw {
    vector_kernel::simd<uint32_t, 64> codes;
    vector_kernel::simd<float, 4> scales;
  };

  q8_0_weights(const planes& p, uint64_t in_features, uint64_t row)
      : codes(p.weight + row * (in_features / 64 * 64)),
        scale_row(p.scales + row * (in_features / 64) * 4) {}

  // Codes bypass L1 and L3; scales may stay in L1.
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

  // The four scales rounded to half.
  static ESIMD_INLINE vector_kernel::simd<sycl::half, 4> scales(const raw& r) SYCL_ESIMD_FUNCTION {
    return vector_kernel::simd<sycl::half, 4>(r.scales);
  }

  // The 64 codes of block j as half (exact); both forms convert them alike.
  template <bool EXACT>
  static ESIMD_INLINE vector_kernel::simd<sycl::half, 64> unscaled(const raw& r,
                                                                   int j) SYCL_ESIMD_FUNCTION {
    using vector_kernel::simd;
    simd<int8_t, 64> q =
        r.codes.template bit_cast_view<int8_t>().template select<64, 1>(64 * j);
    return simd<sycl::half, 64>(q);
  }
};

QUARVEL_BLOCK_VECTOR_KERNELS(q8_0, q8_0_weights)

using q8_0_launchers = vector_kernel::launchers<q8_0_weights>;

// The instances, one table per activation type (defined in int8_float.cpp and int8_half.cpp).
extern const q8_0_launchers q8_0_float_launchers;
extern const q8_0_launchers q8_0_half_launchers;
