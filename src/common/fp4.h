// fp4 vector kernels: the weight reader with its decode, the launchers of the two forms and the
// list of their instances. Included by the files that instantiate the launchers (one per
// activation type); the dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"

// fp4 weights: a code plane of 32 bytes per 64-weight block (byte t holds weight t in its low
// nibble and weight 32 + t in its high nibble), then a plane of one fp16 scale per block, both
// in row order. A code is a sign bit (bit 3) and a magnitude index m (bits 0-2); it decodes to
// the half with low byte 0 and high byte 40 + 16m (m < 2) or 56 + 2m, ORed with 0x80 for a
// negative sign: +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6.
struct fp4_weights {
  struct planes {
    const uint8_t* weight;
    const uint8_t* scales;
  };
  static constexpr bool super_blocks = false;

  const uint8_t* code_row;   // the row's first code byte
  const uint8_t* scale_row;  // the row's first scale

  struct raw {
    vector_kernel::simd<uint32_t, 32> codes;   // 128 code bytes: four blocks of 32
    vector_kernel::simd<uint32_t, 2> scales;   // four fp16 scales
  };

  fp4_weights(const planes& p, uint64_t in_features, uint64_t row)
      : code_row(p.weight + row * (in_features >> 6) * 32),
        scale_row(p.scales + row * (in_features >> 6) * 2) {}

  // Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using vector_kernel::cache_hint;
    raw r;
    r.codes = vector_kernel::load_words<32, cache_hint::uncached, cache_hint::uncached>(
        code_row + 128 * s);
    r.scales = vector_kernel::load_words<2, cache_hint::cached, cache_hint::uncached>(
        scale_row + 8 * s);
    return r;
  }

  static ESIMD_INLINE vector_kernel::simd<sycl::half, 4> scales(const raw& r) SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Block j of the step: each code moved into the upper nibble of a byte lane (lanes 0-31 the
  // low nibbles, 32-63 the high nibbles), its half's high byte computed lane-wise, placed in
  // the odd bytes of zeroed halves.
  template <bool EXACT>
  static ESIMD_INLINE vector_kernel::simd<sycl::half, 64> unscaled(const raw& r,
                                                                   int j) SYCL_ESIMD_FUNCTION {
    using vector_kernel::simd;
    simd<uint8_t, 32> bytes =
        r.codes.template bit_cast_view<uint8_t>().template select<32, 1>(32 * j);
    simd<uint8_t, 64> v;
    v.template select<32, 1>(0) = simd<uint8_t, 32>(bytes << 4);
    v.template select<32, 1>(32) = bytes;
    simd<uint8_t, 64> high;
    if constexpr (EXACT) {
      simd<uint8_t, 64> m = (v >> 4) & 7;
      simd<uint8_t, 64> small = 40 + (m << 4);
      simd<uint8_t, 64> large = 56 + (m << 1);
      high.merge(small, large, m < 2);
    } else {
      simd<uint8_t, 64> t = v & 0x70;
      simd<uint8_t, 64> small = 40 + t;
      simd<uint8_t, 64> large = 56 + (t >> 3);
      high.merge(small, large, t < 32);
    }
    high = high | (v & 0x80);
    simd<uint8_t, 128> halves(0);
    halves.template select<64, 2>(1) = high;
    return halves.template bit_cast_view<sycl::half>();
  }
};

QUARVEL_BLOCK_VECTOR_KERNELS(fp4, fp4_weights)

using fp4_launchers = vector_kernel::launchers<fp4_weights>;

// The instances, one table per activation type (defined in fp4_float.cpp and fp4_half.cpp).
extern const fp4_launchers fp4_float_launchers;
extern const fp4_launchers fp4_half_launchers;
