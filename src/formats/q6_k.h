// q6_k (qtype 26): super-blocks of 256 weights, 16 sub-blocks of 16, each weight a 6-bit code c
// standing for y = c - 32, in four planes: plane2 (64 bytes per super-block, the high 2 bits of
// every code), plane4 (128 bytes, the low 4 bits), sub_scales (16 signed bytes, one per
// sub-block) and super_scale (one fp16 d). Weight k of sub-block j stands for
// half(d * sc_j * y_k), both products exact in fp32.
//
// The vector kernels read a row through q6_k_format, one super-block at a time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/planes.h"

struct q6_k_format {
  static constexpr int qtype = 26;
  static constexpr int block_weights = 256;
  static constexpr int plane2_bytes = 64;      // plane2 bytes of one super-block
  static constexpr int plane4_bytes = 128;     // plane4 bytes of one super-block
  static constexpr int sub_scales_bytes = 16;  // sub_scales plane bytes of one super-block
  static constexpr int super_scale_bytes = 2;  // super_scale plane bytes of one super-block
  static_assert(plane2_bytes + plane4_bytes + sub_scales_bytes + super_scale_bytes ==
                format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);
  static constexpr bool super_blocks = true;

  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const int8_t* sub_scales;
    const sycl::half* super_scale;
  };

  // The planes of a weight buffer at `weight` (device addresses), back to back.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t total_nsb = in_features * output_size / block_weights;
    return {reinterpret_cast<const uint32_t*>(weight),
            reinterpret_cast<const uint32_t*>(weight + plane2_bytes * total_nsb),
            reinterpret_cast<const int8_t*>(weight + (plane2_bytes + plane4_bytes) * total_nsb),
            reinterpret_cast<const sycl::half*>(
                weight + (plane2_bytes + plane4_bytes + sub_scales_bytes) * total_nsb)};
  }

  const uint32_t* plane2;         // the row's first plane2 slice
  const uint32_t* plane4;         // the row's first plane4 slice
  const int8_t* sub_scales;       // the row's first 16 sub-block scales
  const sycl::half* super_scale;  // the row's first super-block scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 16> plane2;
    sycl::ext::intel::esimd::simd<uint32_t, 32> plane4;
    sycl::ext::intel::esimd::simd<uint32_t, 4> sub_scales;
    sycl::ext::intel::esimd::simd<sycl::half, 1> d;
  };

  q6_k_format(const planes& p, uint64_t in_features, uint64_t row)
      : plane2(p.plane2 + row * (in_features >> 8) * (plane2_bytes / 4)),
        plane4(p.plane4 + row * (in_features >> 8) * (plane4_bytes / 4)),
        sub_scales(p.sub_scales + row * (in_features >> 8) * sub_scales_bytes),
        super_scale(p.super_scale + row * (in_features >> 8)) {}

  // The loads of super-block s. Code planes bypass L1 and L3, the sub-block scales may stay in
  // L1; d is a plain 2-byte load.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    using formats::cache_hint;
    raw r;
    r.plane2 = formats::load_words<16, cache_hint::uncached, cache_hint::uncached>(plane2 + s * 16);
    r.plane4 = formats::load_words<32, cache_hint::uncached, cache_hint::uncached>(plane4 + s * 32);
    r.sub_scales =
        formats::load_words<4, cache_hint::cached, cache_hint::uncached>(sub_scales + s * 16);
    r.d = esimd::block_load<sycl::half, 1>(super_scale + s, esimd::element_aligned);
    return r;
  }

  // The 256 weights of the super-block. Word-parallel unpacking of the codes: plane4 word i
  // gives the low bits of weights 8 i .. 8 i + 3 (high nibbles) and 8 i + 4 .. 8 i + 7 (low
  // nibbles); plane2 word i gives the high bits of weights 16 i + 4 m + t in bits 8 t + 7 - 2 m
  // and 8 t + 6 - 2 m. Then ds_j = d * sc_j and ds_j * (c - 32) in fp32 (both exact), rounded
  // once to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 256> decode(const raw& r)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint32_t, 64> a;
    a.template select<32, 2>(0) = r.plane4;
    a.template select<32, 2>(1) = r.plane4 << 4u;
    simd<uint32_t, 64> b;
    for (int m = 0; m < 4; ++m) {
      b.template select<16, 4>(m) = r.plane2 << static_cast<uint32_t>(2 * m);
    }
    simd<uint32_t, 64> words = ((b >> 2u) & 0x30303030u) | ((a >> 4u) & 0x0F0F0F0Fu);
    simd<uint8_t, 256> codes = words.template bit_cast_view<uint8_t>();
    simd<int32_t, 256> y = codes;
    y = y - 32;
    simd<float, 256> yf = y;

    simd<int8_t, 16> sc = r.sub_scales.template bit_cast_view<int8_t>();
    simd<float, 16> scf = sc;
    simd<float, 1> d = r.d;
    simd<float, 16> ds = scf * d[0];
    simd<float, 256> w;
    for (int j = 0; j < 16; ++j) {
      simd<float, 16> yj = yf.template select<16, 1>(16 * j);
      w.template select<16, 1>(16 * j) = yj * ds[j];
    }
    return simd<sycl::half, 256>(w);
  }
};
