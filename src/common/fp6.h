// fp6 vector kernels: the weight reader with its decode, the launchers of the two forms and the
// list of their instances. Included by the files that instantiate the launchers (one per
// activation type); the dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"

// fp6 weights: three planes back to back, each in row order with 64-weight blocks: plane4 (32
// bytes a block: bits c3..c0 of every code), plane2 (16 bytes: bits c5, c4) and one fp16 scale
// per block. Code c5..c0 (sign, 3-bit exponent, 2-bit mantissa) decodes to the half with bits
// c5 << 15 | c4..c0 << 8 | 0x80. Within a block, as little-endian words: plane4 word 2l holds
// the low bits of weights 16l .. 16l + 7, word 2l + 1 those of 16l + 8 .. 16l + 15, and plane2
// word l the high bits of weights 16l .. 16l + 15; the bytes of a word serve the weights
// 4g + 2, 4g, 4g + 3, 4g + 1 of a quarter g in turn.
struct fp6_weights {
  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const uint8_t* scales;
  };
  static constexpr bool super_blocks = false;

  const uint8_t* plane4_row;  // the row's first plane4 word
  const uint8_t* plane2_row;  // the row's first plane2 word
  const uint8_t* scale_row;   // the row's first scale

  struct raw {
    vector_kernel::simd<uint32_t, 32> plane4;  // four blocks of 8 words
    vector_kernel::simd<uint32_t, 16> plane2;  // four blocks of 4 words
    vector_kernel::simd<uint32_t, 2> scales;   // four fp16 scales
  };

  fp6_weights(const planes& p, uint64_t in_features, uint64_t row)
      : plane4_row(reinterpret_cast<const uint8_t*>(p.plane4) + row * (in_features >> 6) * 32),
        plane2_row(reinterpret_cast<const uint8_t*>(p.plane2) + row * (in_features >> 6) * 16),
        scale_row(p.scales + row * (in_features >> 6) * 2) {}

  // Code planes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using vector_kernel::cache_hint;
    raw r;
    r.plane4 = vector_kernel::load_words<32, cache_hint::uncached, cache_hint::uncached>(
        plane4_row + 128 * s);
    r.plane2 = vector_kernel::load_words<16, cache_hint::uncached, cache_hint::uncached>(
        plane2_row + 64 * s);
    r.scales = vector_kernel::load_words<2, cache_hint::cached, cache_hint::uncached>(
        scale_row + 8 * s);
    return r;
  }

  static ESIMD_INLINE vector_kernel::simd<sycl::half, 4> scales(const raw& r) SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Four codes of a quarter at once: the high bytes of their halves from the plane2 word P
  // (c5, c4 in bits 7, 6 of each byte) and the plane4 word Q (c3..c0 in bits 7..4).
  template <int N>
  static ESIMD_INLINE vector_kernel::simd<uint32_t, N> combine(
      const vector_kernel::simd<uint32_t, N>& p,
      const vector_kernel::simd<uint32_t, N>& q) SYCL_ESIMD_FUNCTION {
    return (p & 0x80808080u) | (((p & 0x40404040u) | ((q >> 2) & 0x3C3C3C3Cu)) >> 2);
  }

  // Block j of the step as 64 halves in weight order: output word q holds weights 2q, 2q + 1.
  template <bool EXACT>
  static ESIMD_INLINE vector_kernel::simd<sycl::half, 64> unscaled(const raw& s,
                                                                   int j) SYCL_ESIMD_FUNCTION {
    using vector_kernel::simd;
    constexpr uint32_t mask = 0x9F009F00u;
    simd<uint32_t, 32> out;
    if constexpr (EXACT) {
      // Two passes over the four groups: pass k decodes quarters k (even plane4 words) and
      // 2 + k (odd words), then moves the next quarter's bits to the top.
      simd<uint32_t, 4> p = s.plane2.template select<4, 1>(4 * j);
      simd<uint32_t, 8> q = s.plane4.template select<8, 1>(8 * j);
      for (int k = 0; k < 2; ++k) {
        simd<uint32_t, 4> x = combine<4>(p, q.template select<4, 2>(0));
        simd<uint32_t, 4> y = combine<4>(simd<uint32_t, 4>(p << 4), q.template select<4, 2>(1));
        out.template select<4, 8>(2 * k) = x & mask;
        out.template select<4, 8>(2 * k + 1) = (x << 8) & mask;
        out.template select<4, 8>(2 * k + 4) = y & mask;
        out.template select<4, 8>(2 * k + 5) = (y << 8) & mask;
        p = p << 2;
        q = q << 4;
      }
    } else {
      // Element 4l + g of the expansions serves quarter g of group l.
      simd<uint32_t, 8> q = s.plane4.template select<8, 1>(8 * j);
      simd<uint32_t, 4> p = s.plane2.template select<4, 1>(4 * j);
      simd<uint32_t, 16> q4, p2;
      q4.template select<8, 2>(0) = q;
      q4.template select<8, 2>(1) = q << 4;
      for (int g = 0; g < 4; ++g) p2.template select<4, 4>(g) = p << (2 * g);
      simd<uint32_t, 16> x = combine<16>(p2, q4);
      out.template select<16, 2>(0) = x & mask;
      out.template select<16, 2>(1) = (x << 8) & mask;
    }
    out = out | 0x00800080u;
    return out.template bit_cast_view<sycl::half>();
  }
};

QUARVEL_BLOCK_VECTOR_KERNELS(fp6, fp6_weights)

using fp6_launchers = vector_kernel::launchers<fp6_weights>;

// The instances, one table per activation type (defined in fp6_float.cpp and fp6_half.cpp).
extern const fp6_launchers fp6_float_launchers;
extern const fp6_launchers fp6_half_launchers;
