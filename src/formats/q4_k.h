// q4_k (qtype 27) on the device: the layout of formats/q4_k_layout.h (super-blocks of 256
// weights in eight sub-blocks; quants, sub_scales and super_scales planes; code q of sub-block j
// standing for half(d * scale_j * q - dmin * min_j) in fp32).
//
// The vector kernels read a row through q4_k_format, one super-block at a time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/nibbles.h"
#include "formats/planes.h"
#include "formats/q4_k_layout.h"

struct q4_k_format : q4_k_layout {
  static constexpr bool super_blocks = true;

  struct planes {
    const uint8_t* quants;
    const uint8_t* sub_scales;
    const void* super_scales;
  };

  // The planes of a weight buffer at `weight` (device addresses), in the layout's order.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t total_nsb = in_features * output_size / block_weights;
    return {weight + formats::plane_offset<q4_k_layout>(q4_k_layout::quants, total_nsb),
            weight + formats::plane_offset<q4_k_layout>(q4_k_layout::sub_scales, total_nsb),
            weight + formats::plane_offset<q4_k_layout>(q4_k_layout::super_scales, total_nsb)};
  }

  const uint8_t* quants;      // the row's first quants record
  const uint8_t* sub_scales;  // the row's first sub_scales record
  const uint8_t* factors;     // the row's first (d, dmin) pair

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, quants_bytes / 4> quants;
    sycl::ext::intel::esimd::simd<uint32_t, sub_scales_bytes / 4> sub_scales;
    sycl::ext::intel::esimd::simd<uint32_t, super_scales_bytes / 4> factors;
  };

  q4_k_format(const planes& p, uint64_t in_features, uint64_t row)
      : quants(p.quants + row * (in_features / block_weights) * quants_bytes),
        sub_scales(p.sub_scales + row * (in_features / block_weights) * sub_scales_bytes),
        factors(static_cast<const uint8_t*>(p.super_scales) +
                row * (in_features / block_weights) * super_scales_bytes) {}

  // The loads of super-block s. Codes bypass L1 and L3; sub-block scales may stay in L1, the
  // factors in L1 and L3.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    raw r;
    r.quants = formats::load_words<quants_bytes / 4, cache_hint::uncached, cache_hint::uncached>(
        quants + s * quants_bytes);
    r.sub_scales =
        formats::load_words<sub_scales_bytes / 4, cache_hint::cached, cache_hint::uncached>(
            sub_scales + s * sub_scales_bytes);
    r.factors = formats::load_words<super_scales_bytes / 4, cache_hint::cached, cache_hint::cached>(
        factors + s * super_scales_bytes);
    return r;
  }

  // The 256 weights of the super-block: a = d * scale_j and b = dmin * min_j in fp32 (exact),
  // then a * q - b in fp32 (one rounding) and the result once to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 256> decode(const raw& r)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    constexpr int SB = sub_blocks, SW = sub_block_weights;
    simd<uint8_t, quants_bytes> bytes = r.quants.template bit_cast_view<uint8_t>();
    simd<uint8_t, block_weights> codes;
    for (int j = 0; j < SB; ++j) {
      simd<uint8_t, group_bytes> b = bytes.template select<group_bytes, 1>(group_bytes * j);
      codes.template select<SW, 1>(SW * j) = formats::unpack_nibbles<group_bytes, order>(b);
    }
    simd<uint8_t, sub_scales_bytes> records = r.sub_scales.template bit_cast_view<uint8_t>();
    simd<float, SB> scale = simd<uint8_t, SB>(records.template select<SB, sub_record_bytes>(scale_byte));
    simd<float, SB> min = simd<uint8_t, SB>(records.template select<SB, sub_record_bytes>(min_byte));
    simd<sycl::half, 2> dd = r.factors.template bit_cast_view<sycl::half>();
    simd<float, 2> f = dd;
    simd<float, SB> a = scale * f[d_half];
    simd<float, SB> b = min * f[dmin_half];
    simd<float, block_weights> q = codes;
    simd<float, block_weights> w;
    for (int j = 0; j < SB; ++j) {
      simd<float, SW> qj = q.template select<SW, 1>(SW * j);
      simd<float, SW> scaled = qj * a[j];
      w.template select<SW, 1>(SW * j) = scaled - b[j];
    }
    return simd<sycl::half, 256>(w);
  }
};
