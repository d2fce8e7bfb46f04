// q4_k (qtype 27): super-blocks of 256 weights, eight sub-blocks of 32, in three planes: quants
// (128 bytes per super-block, sub-block j in bytes 16 j to 16 j + 15, weight 32 j + u in the low
// nibble of byte 16 j + u and weight 32 j + 16 + u in its high nibble), sub_scales (16 bytes: an
// unsigned scale and min per sub-block) and super_scales (4 bytes: the fp16 factors d and dmin).
// Code q of sub-block j stands for half(d * scale_j * q - dmin * min_j) with the arithmetic in
// fp32.
//
// The constexpr struct q4_k_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <array>
#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/nibbles.h"
#include "formats/planes.h"

struct q4_k_layout {
  static constexpr int qtype = 27;
  static constexpr int block_weights = 256;
  enum plane { quants, sub_scales, super_scales };
  static constexpr std::array<uint32_t, 3> plane_bytes = {128, 16, 4};
  static constexpr int quants_bytes = plane_bytes[quants];              // of one super-block
  static constexpr int sub_scales_bytes = plane_bytes[sub_scales];      // of one super-block
  static constexpr int super_scales_bytes = plane_bytes[super_scales];  // of one super-block

  // quants: sub-block j's codes in its group of code bytes, in nibble order `order`.
  static constexpr int sub_blocks = 8;
  static constexpr int sub_block_weights = block_weights / sub_blocks;
  static constexpr int group_bytes = sub_block_weights * formats::nibble_bits / 8;
  static constexpr formats::nibble_order order = formats::nibble_order::split;

  // sub_scales: one record of sub_record_bytes per sub-block, its unsigned scale at byte
  // scale_byte and its unsigned min at byte min_byte.
  static constexpr int sub_record_bytes = 2;
  static constexpr int scale_byte = 0;
  static constexpr int min_byte = 1;

  // super_scales: the fp16 factors, d at half d_half and dmin at half dmin_half.
  static constexpr int d_half = 0;
  static constexpr int dmin_half = 1;

  static_assert(group_bytes * sub_blocks == quants_bytes);
  static_assert(sub_record_bytes * sub_blocks == sub_scales_bytes);
  static_assert(2 * 2 == super_scales_bytes, "two fp16 factors");
};
static_assert(formats::blocks_listed<q4_k_layout>::value);

// q4_k (qtype 27) on the device: the layout above (super-blocks of 256
// weights in eight sub-blocks; quants, sub_scales and super_scales planes; code q of sub-block j
// standing for half(d * scale_j * q - dmin * min_j) in fp32).
//
// The vector kernels read a row through q4_k_format, one super-block at a time.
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
    simd<float, SB> scale =
        simd<uint8_t, SB>(records.template select<SB, sub_record_bytes>(scale_byte));
    simd<float, SB> min =
        simd<uint8_t, SB>(records.template select<SB, sub_record_bytes>(min_byte));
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
