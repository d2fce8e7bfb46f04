// fp6 vector kernels: the weight layout and its decode, the launchers of the two forms and the
// list of their instances. Included by the files that instantiate the launchers (one per
// activation type); the dispatcher sees only the launcher tables.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_fp.h"
#include "utils.h"

// fp6 weights: three planes back to back, each in row order with 64-weight blocks: plane4 (32
// bytes a block: bits c3..c0 of every code), plane2 (16 bytes: bits c5, c4) and one fp16 scale
// per block. Code c5..c0 (sign, 3-bit exponent, 2-bit mantissa) decodes to the half with bits
// c5 << 15 | c4..c0 << 8 | 0x80. Within a block, as little-endian words: plane4 word 2l holds
// the low bits of weights 16l .. 16l + 7, word 2l + 1 those of 16l + 8 .. 16l + 15, and plane2
// word l the high bits of weights 16l .. 16l + 15; the bytes of a word serve the weights
// 4g + 2, 4g, 4g + 3, 4g + 1 of a quarter g in turn.
struct fp6_format {
  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const uint8_t* scales;
  };
  struct step {
    vector_fp::simd<uint32_t, 32> plane4;  // four blocks of 8 words
    vector_fp::simd<uint32_t, 16> plane2;  // four blocks of 4 words
    vector_fp::simd<uint32_t, 2> scales;   // four fp16 scales
  };

  static ESIMD_INLINE step load_step(const planes& p, uint64_t nb, uint64_t row,
                                     uint64_t i) SYCL_ESIMD_FUNCTION {
    using vector_fp::cache_hint;
    const uint8_t* plane4 = reinterpret_cast<const uint8_t*>(p.plane4);
    const uint8_t* plane2 = reinterpret_cast<const uint8_t*>(p.plane2);
    step s;
    s.plane4 = vector_fp::load_words<32, cache_hint::uncached, cache_hint::uncached>(
        plane4 + row * nb * 32 + 128 * i);
    s.plane2 = vector_fp::load_words<16, cache_hint::uncached, cache_hint::uncached>(
        plane2 + row * nb * 16 + 64 * i);
    s.scales = vector_fp::load_words<2, cache_hint::cached, cache_hint::uncached>(
        p.scales + row * nb * 2 + 8 * i);
    return s;
  }

  static ESIMD_INLINE vector_fp::simd<sycl::half, 4> scales(const step& s) SYCL_ESIMD_FUNCTION {
    return s.scales.template bit_cast_view<sycl::half>();
  }

  // Four codes of a quarter at once: the high bytes of their halves from the plane2 word P
  // (c5, c4 in bits 7, 6 of each byte) and the plane4 word Q (c3..c0 in bits 7..4).
  template <int N>
  static ESIMD_INLINE vector_fp::simd<uint32_t, N> combine(
      const vector_fp::simd<uint32_t, N>& p,
      const vector_fp::simd<uint32_t, N>& q) SYCL_ESIMD_FUNCTION {
    return (p & 0x80808080u) | (((p & 0x40404040u) | ((q >> 2) & 0x3C3C3C3Cu)) >> 2);
  }

  // Block j of the step as 64 halves in weight order: output word q holds weights 2q, 2q + 1.
  template <bool MTL>
  static ESIMD_INLINE vector_fp::simd<sycl::half, 64> decode(const step& s,
                                                           int j) SYCL_ESIMD_FUNCTION {
    using vector_fp::simd;
    constexpr uint32_t mask = 0x9F009F00u;
    simd<uint32_t, 32> out;
    if constexpr (MTL) {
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

// Generic-form launcher: up to 64 rows, rows [0, input_size - TAIL) in groups of VS, then TAIL
// tail rows; work-groups of GS (run time) work-items, one per weight row.
template <class T, int TAIL, int VS, int SBS>
static void vector_forward_kernel_fp6(const void* input, const uint32_t* plane2,
                                      const uint32_t* plane4, const uint8_t* scales,
                                      void* output, size_t input_size, size_t in_features,
                                      size_t output_size, c10::Device device, size_t GS) {
  const size_t nsb = in_features >> 8;
  const size_t nb = in_features / 64;
  assert(nb % SBS == 0);
  assert(GS % SBS == 0);
  assert(output_size % GS == 0);
  assert(input_size <= 64);
  const size_t boundary = input_size - TAIL;
  assert(boundary % VS == 0);
  (void)nb;
  sycl::range<1> global_size(output_size);
  sycl::range<1> local_size(GS);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    const fp6_format::planes planes{plane2, plane4, scales};
    cgh.parallel_for(sycl::nd_range<1>(global_size, local_size),
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                       vector_fp::generic_kernel<fp6_format, T, TAIL, VS, SBS>(
                           it, planes, in_features, input, nsb, input_size, GS, boundary,
                           output, output_size);
                     });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

// Exact-row launcher: BATCH rows in work-groups of GS (template) work-items; the row count and
// work-group size that the dispatcher passes are not read.
template <class T, int BATCH, int SBS, int GS>
static void vector_forward_kernel_fp6_mtl(const void* input, const uint32_t* plane2,
                                          const uint32_t* plane4, const uint8_t* scales,
                                          void* output, size_t /*input_size*/,
                                          size_t in_features, size_t output_size,
                                          c10::Device device,
                                          size_t /*run-time work-group size*/) {
  const size_t nsb = in_features >> 8;
  const size_t nb = in_features / 64;
  assert(nb % SBS == 0);
  assert(output_size % GS == 0);
  (void)nb;
  sycl::range<1> global_size(output_size);
  sycl::range<1> local_size(GS);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    const fp6_format::planes planes{plane2, plane4, scales};
    cgh.parallel_for(sycl::nd_range<1>(global_size, local_size),
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                       vector_fp::mtl_kernel<fp6_format, T, BATCH, SBS>(
                           it, planes, in_features, input, nsb, output, output_size);
                     });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

using fp6_launcher = void (*)(const void*, const uint32_t*, const uint32_t*, const uint8_t*,
                              void*, size_t, size_t, size_t, c10::Device, size_t);

// Every fp6 instance of one activation type T. The dispatcher indexes `mtl` by batch_size - 1
// (entry i: BATCH i + 1) and `generic` by batch_size mod 8 (entry 0: TAIL 8, entry i: TAIL i).
struct fp6_launchers {
  fp6_launcher mtl[8];      // <T, i + 1, 4, GS>, GS 8, 8, 16, 16, 32, 32, 32, 32
  fp6_launcher generic[8];  // <T, TAIL, 8, 4>
};

template <class T, int... I>
constexpr fp6_launchers make_fp6_launchers(std::integer_sequence<int, I...>) {
  return fp6_launchers{
      {&vector_forward_kernel_fp6_mtl<T, I + 1, 4, vector_fp::mtl_group_size(I + 1)>...},
      {&vector_forward_kernel_fp6<T, I == 0 ? 8 : I, 8, 4>...},
  };
}

template <class T>
constexpr fp6_launchers make_fp6_launchers() {
  return make_fp6_launchers<T>(std::make_integer_sequence<int, 8>{});
}

// The instances, one table per activation type (defined in fp6_float.cpp and fp6_half.cpp).
extern const fp6_launchers fp6_float_launchers;
extern const fp6_launchers fp6_half_launchers;
