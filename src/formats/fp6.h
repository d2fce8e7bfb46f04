// fp6 (qtype 29): three planes back to back, each in row order with 64-weight blocks: plane4 (32
// bytes a block: bits c3..c0 of every code), plane2 (16 bytes: bits c5, c4) and one fp16 scale
// per block. Code c5..c0 (sign, 3-bit exponent, 2-bit mantissa) decodes to the half with bits
// c5 << 15 | c4..c0 << 8 | 0x80, and the weight is that half times the block's scale, rounded
// once. Within a block, as little-endian words: plane4 word 2l holds the low bits of weights
// 16l .. 16l + 7, word 2l + 1 those of 16l + 8 .. 16l + 15, and plane2 word l the high bits of
// weights 16l .. 16l + 15; the bytes of a word serve the weights 4g + 2, 4g, 4g + 3, 4g + 1 of a
// quarter g in turn.
//
// The vector kernels read a row through fp6_format, a step of 256 weights (four blocks) at a
// time.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/planes.h"

struct fp6_format {
  static constexpr int qtype = 29;
  static constexpr int block_weights = 64;
  static constexpr int plane4_bytes = 32;  // plane4 bytes of one block
  static constexpr int plane2_bytes = 16;  // plane2 bytes of one block
  static constexpr int scale_bytes = 2;    // scale plane bytes of one block (one fp16)
  static_assert(plane4_bytes + plane2_bytes + scale_bytes == format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);
  static constexpr bool super_blocks = false;

  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const uint8_t* scales;
  };

  // The planes of a weight buffer at `weight` (device addresses): plane4, then plane2, then
  // the scales.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t blocks = in_features * output_size / block_weights;
    return {reinterpret_cast<const uint32_t*>(weight + plane4_bytes * blocks),
            reinterpret_cast<const uint32_t*>(weight),
            weight + (plane4_bytes + plane2_bytes) * blocks};
  }

  const uint8_t* plane4_row;  // the row's first plane4 word
  const uint8_t* plane2_row;  // the row's first plane2 word
  const uint8_t* scale_row;   // the row's first scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 32> plane4;  // four blocks of 8 words
    sycl::ext::intel::esimd::simd<uint32_t, 16> plane2;  // four blocks of 4 words
    sycl::ext::intel::esimd::simd<uint32_t, 2> scales;   // four fp16 scales
  };

  fp6_format(const planes& p, uint64_t in_features, uint64_t row)
      : plane4_row(reinterpret_cast<const uint8_t*>(p.plane4) +
                   row * (in_features >> 6) * plane4_bytes),
        plane2_row(reinterpret_cast<const uint8_t*>(p.plane2) +
                   row * (in_features >> 6) * plane2_bytes),
        scale_row(p.scales + row * (in_features >> 6) * scale_bytes) {}

  // The loads of step s. Code planes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    raw r;
    r.plane4 =
        formats::load_words<32, cache_hint::uncached, cache_hint::uncached>(plane4_row + 128 * s);
    r.plane2 =
        formats::load_words<16, cache_hint::uncached, cache_hint::uncached>(plane2_row + 64 * s);
    r.scales = formats::load_words<2, cache_hint::cached, cache_hint::uncached>(scale_row + 8 * s);
    return r;
  }

  // The four scales of the step.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 4> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Four codes of a quarter at once: the high bytes of their halves from the plane2 word P
  // (c5, c4 in bits 7, 6 of each byte) and the plane4 word Q (c3..c0 in bits 7..4).
  template <int N>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<uint32_t, N> combine(
      const sycl::ext::intel::esimd::simd<uint32_t, N>& p,
      const sycl::ext::intel::esimd::simd<uint32_t, N>& q) SYCL_ESIMD_FUNCTION {
    return (p & 0x80808080u) | (((p & 0x40404040u) | ((q >> 2) & 0x3C3C3C3Cu)) >> 2);
  }

  // Block j of the step, unscaled, as 64 halves in weight order: output word q holds weights
  // 2q, 2q + 1. Element 4l + g of the expansions serves quarter g of group l. Both forms of the
  // vector kernels decode through it.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& s, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    constexpr uint32_t mask = 0x9F009F00u;
    simd<uint32_t, 8> q = s.plane4.template select<8, 1>(8 * j);
    simd<uint32_t, 4> p = s.plane2.template select<4, 1>(4 * j);
    simd<uint32_t, 16> q4, p2;
    q4.template select<8, 2>(0) = q;
    q4.template select<8, 2>(1) = q << 4;
    for (int g = 0; g < 4; ++g) p2.template select<4, 4>(g) = p << (2 * g);
    simd<uint32_t, 16> x = combine<16>(p2, q4);
    simd<uint32_t, 32> out;
    out.template select<16, 2>(0) = x & mask;
    out.template select<16, 2>(1) = (x << 8) & mask;
    out = out | 0x00800080u;
    return out.template bit_cast_view<sycl::half>();
  }
};
