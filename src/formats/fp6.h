// fp6 (qtype 29) on the device: the layout of formats/fp6_layout.h (plane4, plane2 and one fp16
// scale a block; code c5..c0 spells the half c5 << 15 | c4..c0 << 8 | 0x80).
//
// The vector kernels read a row through fp6_format, a step of 256 weights (four blocks) at a
// time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp6_layout.h"
#include "formats/planes.h"

struct fp6_format : fp6_layout {
  static constexpr bool super_blocks = false;
  static constexpr int step_blocks = 256 / block_weights;  // blocks of a vector-kernel step

  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const uint8_t* scales;
  };

  // The planes of a weight buffer at `weight` (device addresses), in the layout's order.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t blocks = in_features * output_size / block_weights;
    return {reinterpret_cast<const uint32_t*>(
                weight + formats::plane_offset<fp6_layout>(fp6_layout::plane2, blocks)),
            reinterpret_cast<const uint32_t*>(
                weight + formats::plane_offset<fp6_layout>(fp6_layout::plane4, blocks)),
            weight + formats::plane_offset<fp6_layout>(fp6_layout::scales, blocks)};
  }

  const uint8_t* plane4_row;  // the row's first plane4 word
  const uint8_t* plane2_row;  // the row's first plane2 word
  const uint8_t* scale_row;   // the row's first scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * plane4_bytes / 4> plane4;
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * plane2_bytes / 4> plane2;
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * scale_bytes / 4> scales;
  };

  fp6_format(const planes& p, uint64_t in_features, uint64_t row)
      : plane4_row(reinterpret_cast<const uint8_t*>(p.plane4) +
                   row * (in_features / block_weights) * plane4_bytes),
        plane2_row(reinterpret_cast<const uint8_t*>(p.plane2) +
                   row * (in_features / block_weights) * plane2_bytes),
        scale_row(p.scales + row * (in_features / block_weights) * scale_bytes) {}

  // The loads of step s. Code planes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    constexpr int plane4_words = step_blocks * plane4_bytes / 4;
    constexpr int plane2_words = step_blocks * plane2_bytes / 4;
    constexpr int scale_words = step_blocks * scale_bytes / 4;
    raw r;
    r.plane4 = formats::load_words<plane4_words, cache_hint::uncached, cache_hint::uncached>(
        plane4_row + step_blocks * plane4_bytes * s);
    r.plane2 = formats::load_words<plane2_words, cache_hint::uncached, cache_hint::uncached>(
        plane2_row + step_blocks * plane2_bytes * s);
    r.scales = formats::load_words<scale_words, cache_hint::cached, cache_hint::uncached>(
        scale_row + step_blocks * scale_bytes * s);
    return r;
  }

  // The four scales of the step.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, step_blocks> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Four codes of a quarter at once: the high bytes of their halves from the plane2 word P
  // (c5, c4 at bits 7, 6 of each byte) and the plane4 word Q (c3..c0 at bits 7..4).
  template <int N>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<uint32_t, N> combine(
      const sycl::ext::intel::esimd::simd<uint32_t, N>& p,
      const sycl::ext::intel::esimd::simd<uint32_t, N>& q) SYCL_ESIMD_FUNCTION {
    using formats::byte_lanes;
    return (p & byte_lanes(sign_mask)) |
           (((p & byte_lanes(c4_mask)) | ((q >> gap) & byte_lanes(low_mask))) >> gap);
  }

  // Block j of the step, unscaled, as 64 halves in weight order: output word q holds weights
  // 2q, 2q + 1. Element 4l + g of the expansions serves quarter g of group l. Both forms of the
  // vector kernels decode through it.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& s, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    // The expansions put quarter g's plane4 word (2l + g / 2) at element 4l + g, moved up by
    // 0 for even and 4 for odd quarters, and the bytes of every word in the order of byte_weight.
    static_assert(plane4_word(0, 1) == 0 && plane4_word(0, 2) == 1 && plane4_word(1, 0) == 2);
    static_assert(plane4_align(0) == 0 && plane4_align(2) == 0);
    static_assert(plane4_align(1) == plane4_align(3));
    static_assert(byte_weight == std::array<int, 4>{2, 0, 3, 1},
                  "output halves 4g .. 4g + 3 are bytes 1, 3, 0, 2 of a word");
    static_assert(rest_shift == 8, "the bytes built are the halves' high bytes");
    constexpr uint32_t mask = formats::half_lanes(uint16_t{high_mask} << rest_shift);
    constexpr int words4 = plane4_bytes / 4, words2 = plane2_bytes / 4;
    simd<uint32_t, words4> q = s.plane4.template select<words4, 1>(words4 * j);
    simd<uint32_t, words2> p = s.plane2.template select<words2, 1>(words2 * j);
    constexpr int E = block_weights / 4;  // expansion words, one quarter each
    simd<uint32_t, E> q4, p2;
    q4.template select<words4, 2>(0) = q;
    q4.template select<words4, 2>(1) = q << plane4_align(1);
    for (int g = 0; g < 4; ++g) p2.template select<words2, 4>(g) = p << plane2_align(g);
    simd<uint32_t, E> x = combine<E>(p2, q4);
    simd<uint32_t, 2 * E> out;
    out.template select<E, 2>(0) = x & mask;
    out.template select<E, 2>(1) = (x << rest_shift) & mask;
    out = out | formats::half_lanes(half_low_byte);
    return out.template bit_cast_view<sycl::half>();
  }
};
