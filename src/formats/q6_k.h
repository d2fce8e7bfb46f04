// q6_k (qtype 26): super-blocks of 256 weights, 16 sub-blocks of 16, each weight a 6-bit code c
// standing for y = c - 32, in four planes: plane2 (64 bytes per super-block, the high 2 bits of
// every code), plane4 (128 bytes, the low 4 bits), sub_scales (16 signed bytes, one per
// sub-block) and super_scale (one fp16 d). Weight k of sub-block j stands for
// half(d * sc_j * y_k), both products exact in fp32.
//
// The constexpr struct q6_k_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <array>
#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/planes.h"

struct q6_k_layout {
  static constexpr int qtype = 26;
  static constexpr int block_weights = 256;
  enum plane { plane2, plane4, sub_scales, super_scale };
  static constexpr std::array<uint32_t, 4> plane_bytes = {64, 128, 16, 2};
  static constexpr int plane2_bytes = plane_bytes[plane2];            // of one super-block
  static constexpr int plane4_bytes = plane_bytes[plane4];            // of one super-block
  static constexpr int sub_scales_bytes = plane_bytes[sub_scales];    // of one super-block
  static constexpr int super_scale_bytes = plane_bytes[super_scale];  // of one super-block

  static constexpr int sub_blocks = 16;  // each with one signed byte scale in sub_scales
  static constexpr int sub_block_weights = block_weights / sub_blocks;
  static_assert(sub_blocks == sub_scales_bytes);

  // A code's low bits lie in plane4, its high bits in plane2; it stands for c - code_offset.
  static constexpr int low_bits = 4;
  static constexpr int high_bits = 2;
  static constexpr int code_offset = 1 << (low_bits + high_bits - 1);

  // The codes as 32-bit words, 4 weights each: byte t of word k is the code of weight 4 k + t.
  // Its low bits are the nibble at bit plane4_shift(k) of byte t of plane4 word plane4_word(k),
  // its high bits bits plane2_shift(k) + 1 and plane2_shift(k) of byte t of plane2 word
  // plane2_word(k).
  static constexpr int plane4_word(int k) { return k / 2; }
  static constexpr int plane4_shift(int k) { return k % 2 == 0 ? 4 : 0; }
  static constexpr int plane2_word(int k) { return k / 4; }
  static constexpr int plane2_shift(int k) { return 6 - 2 * (k % 4); }

  // Both decodes build the codes in place, in every byte of a word at once: the plane4 bits
  // moved up by plane4_align(k) (to bits 7..4) into a, the plane2 bits by plane2_align(k) (to
  // bits 7, 6) into b, the code is ((b >> gap) & high_mask) | ((a >> low_down) & low_mask).
  static constexpr int plane4_align(int k) { return 8 - low_bits - plane4_shift(k); }
  static constexpr int plane2_align(int k) { return 8 - high_bits - plane2_shift(k); }
  static constexpr int gap = 8 - high_bits - low_bits;
  static constexpr int low_down = 8 - low_bits;
  static constexpr uint8_t high_mask = ((1 << high_bits) - 1) << low_bits;
  static constexpr uint8_t low_mask = (1 << low_bits) - 1;
};
static_assert(formats::blocks_listed<q6_k_layout>::value);

// q6_k (qtype 26) on the device: the layout above (super-blocks of 256
// weights in 16 sub-blocks; plane2, plane4, sub_scales and super_scale planes; weight k of
// sub-block j standing for half(d * sc_j * (c_k - 32)) in fp32).
//
// The vector kernels read a row through q6_k_format, one super-block at a time.
struct q6_k_format : q6_k_layout {
  static constexpr bool super_blocks = true;

  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const int8_t* sub_scales;
    const sycl::half* super_scale;
  };

  // The planes of a weight buffer at `weight` (device addresses), in the layout's order.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t total_nsb = in_features * output_size / block_weights;
    const auto at = [&](q6_k_layout::plane p) {
      return weight + formats::plane_offset<q6_k_layout>(p, total_nsb);
    };
    return {reinterpret_cast<const uint32_t*>(at(q6_k_layout::plane2)),
            reinterpret_cast<const uint32_t*>(at(q6_k_layout::plane4)),
            reinterpret_cast<const int8_t*>(at(q6_k_layout::sub_scales)),
            reinterpret_cast<const sycl::half*>(at(q6_k_layout::super_scale))};
  }

  const uint32_t* plane2;         // the row's first plane2 slice
  const uint32_t* plane4;         // the row's first plane4 slice
  const int8_t* sub_scales;       // the row's first 16 sub-block scales
  const sycl::half* super_scale;  // the row's first super-block scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, plane2_bytes / 4> plane2;
    sycl::ext::intel::esimd::simd<uint32_t, plane4_bytes / 4> plane4;
    sycl::ext::intel::esimd::simd<uint32_t, sub_scales_bytes / 4> sub_scales;
    sycl::ext::intel::esimd::simd<sycl::half, 1> d;
  };

  q6_k_format(const planes& p, uint64_t in_features, uint64_t row)
      : plane2(p.plane2 + row * (in_features / block_weights) * (plane2_bytes / 4)),
        plane4(p.plane4 + row * (in_features / block_weights) * (plane4_bytes / 4)),
        sub_scales(p.sub_scales + row * (in_features / block_weights) * sub_scales_bytes),
        super_scale(p.super_scale + row * (in_features / block_weights)) {}

  // The loads of super-block s. Code planes bypass L1 and L3, the sub-block scales may stay in
  // L1; d is a plain 2-byte load.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    using formats::cache_hint;
    constexpr int words2 = plane2_bytes / 4, words4 = plane4_bytes / 4;
    raw r;
    r.plane2 = formats::load_words<words2, cache_hint::uncached, cache_hint::uncached>(plane2 +
                                                                                       s * words2);
    r.plane4 = formats::load_words<words4, cache_hint::uncached, cache_hint::uncached>(plane4 +
                                                                                       s * words4);
    r.sub_scales =
        formats::load_words<sub_scales_bytes / 4, cache_hint::cached, cache_hint::uncached>(
            sub_scales + s * sub_scales_bytes);
    r.d = esimd::block_load<sycl::half, 1>(super_scale + s, esimd::element_aligned);
    return r;
  }

  // The 256 weights of the super-block. Word-parallel unpacking of the codes (the layout's
  // in-place trick): expansion word k takes plane4 word k / 2 and plane2 word k / 4, each moved
  // up by its align shift. Then ds_j = d * sc_j and ds_j * (c - 32) in fp32 (both exact),
  // rounded once to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 256> decode(const raw& r)
      SYCL_ESIMD_FUNCTION {
    using formats::byte_lanes;
    using sycl::ext::intel::esimd::simd;
    constexpr int words = block_weights / 4;
    static_assert(plane4_word(1) == 0 && plane4_word(2) == 1 && plane4_align(0) == 0);
    static_assert(plane2_word(3) == 0 && plane2_word(4) == 1);
    simd<uint32_t, words> a;
    a.template select<words / 2, 2>(0) = r.plane4;
    a.template select<words / 2, 2>(1) = r.plane4 << static_cast<uint32_t>(plane4_align(1));
    simd<uint32_t, words> b;
    for (int m = 0; m < 4; ++m) {
      b.template select<words / 4, 4>(m) = r.plane2 << static_cast<uint32_t>(plane2_align(m));
    }
    simd<uint32_t, words> packed = ((b >> static_cast<uint32_t>(gap)) & byte_lanes(high_mask)) |
                                   ((a >> static_cast<uint32_t>(low_down)) & byte_lanes(low_mask));
    simd<uint8_t, block_weights> codes = packed.template bit_cast_view<uint8_t>();
    simd<int32_t, block_weights> y = codes;
    y = y - code_offset;
    simd<float, block_weights> yf = y;

    constexpr int SB = sub_blocks, SW = sub_block_weights;
    simd<int8_t, SB> sc = r.sub_scales.template bit_cast_view<int8_t>();
    simd<float, SB> scf = sc;
    simd<float, 1> d = r.d;
    simd<float, SB> ds = scf * d[0];
    simd<float, block_weights> w;
    for (int j = 0; j < SB; ++j) {
      simd<float, SW> yj = yf.template select<SW, 1>(SW * j);
      w.template select<SW, 1>(SW * j) = yj * ds[j];
    }
    return simd<sycl::half, 256>(w);
  }
};
