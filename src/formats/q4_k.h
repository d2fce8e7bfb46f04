// q4_k (qtype 27): super-blocks of 256 weights, eight sub-blocks of 32, in three planes: quants
// (128 bytes per super-block, sub-block j in bytes 16 j to 16 j + 15, weight 32 j + u in the low
// nibble of byte 16 j + u and weight 32 j + 16 + u in its high nibble), sub_scales (16 bytes: an
// unsigned scale and min per sub-block) and super_scales (4 bytes: the fp16 factors d and dmin).
// Code q of sub-block j stands for half(d * scale_j * q - dmin * min_j) with the arithmetic in
// fp32.
//
// The vector kernels read a row through q4_k_format, one super-block at a time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/nibbles.h"
#include "formats/planes.h"

struct q4_k_format {
  static constexpr int qtype = 27;
  static constexpr int block_weights = 256;
  static constexpr int quants_bytes = 128;      // quants plane bytes of one super-block
  static constexpr int sub_scales_bytes = 16;   // sub_scales plane bytes of one super-block
  static constexpr int super_scales_bytes = 4;  // super_scales plane bytes of one super-block
  static_assert(quants_bytes + sub_scales_bytes + super_scales_bytes ==
                format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);
  static constexpr bool super_blocks = true;

  struct planes {
    const uint8_t* quants;
    const uint8_t* sub_scales;
    const void* super_scales;
  };

  // The planes of a weight buffer at `weight` (device addresses), back to back.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t total_nsb = in_features * output_size / block_weights;
    return {weight, weight + quants_bytes * total_nsb,
            weight + (quants_bytes + sub_scales_bytes) * total_nsb};
  }

  const uint8_t* quants;      // the row's first quants record
  const uint8_t* sub_scales;  // the row's first sub_scales record
  const uint8_t* factors;     // the row's first (d, dmin) pair

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 32> quants;
    sycl::ext::intel::esimd::simd<uint32_t, 4> sub_scales;
    sycl::ext::intel::esimd::simd<uint32_t, 1> factors;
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
    r.quants =
        formats::load_words<32, cache_hint::uncached, cache_hint::uncached>(quants + s * 128);
    r.sub_scales =
        formats::load_words<4, cache_hint::cached, cache_hint::uncached>(sub_scales + s * 16);
    r.factors = formats::load_words<1, cache_hint::cached, cache_hint::cached>(factors + s * 4);
    return r;
  }

  // The 256 weights of the super-block: a = d * scale_j and b = dmin * min_j in fp32 (exact),
  // then a * q - b in fp32 (one rounding) and the result once to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 256> decode(const raw& r)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint8_t, 128> bytes = r.quants.template bit_cast_view<uint8_t>();
    simd<uint8_t, 256> codes;
    for (int j = 0; j < 8; ++j) {
      simd<uint8_t, 16> b = bytes.template select<16, 1>(16 * j);
      codes.template select<32, 1>(32 * j) = formats::unpack_nibbles<16, false>(b);
    }
    simd<uint8_t, 16> pairs = r.sub_scales.template bit_cast_view<uint8_t>();
    simd<float, 8> scale = simd<uint8_t, 8>(pairs.template select<8, 2>(0));
    simd<float, 8> min = simd<uint8_t, 8>(pairs.template select<8, 2>(1));
    simd<sycl::half, 2> dd = r.factors.template bit_cast_view<sycl::half>();
    simd<float, 2> f = dd;
    simd<float, 8> a = scale * f[0];
    simd<float, 8> b = min * f[1];
    simd<float, 256> q = codes;
    simd<float, 256> w;
    for (int j = 0; j < 8; ++j) {
      simd<float, 32> qj = q.template select<32, 1>(32 * j);
      simd<float, 32> scaled = qj * a[j];
      w.template select<32, 1>(32 * j) = scaled - b[j];
    }
    return simd<sycl::half, 256>(w);
  }
};
