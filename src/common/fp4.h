// fp4 vector kernels: the weight layout and its decode, the launchers of the two forms and the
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

// fp4 weights: a code plane of 32 bytes per 64-weight block (byte t holds weight t in its low
// nibble and weight 32 + t in its high nibble), then a plane of one fp16 scale per block, both
// in row order. A code is a sign bit (bit 3) and a magnitude index m (bits 0-2); it decodes to
// the half with low byte 0 and high byte 40 + 16m (m < 2) or 56 + 2m, ORed with 0x80 for a
// negative sign: +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6.
struct fp4_format {
  struct planes {
    const uint8_t* weight;
    const uint8_t* scales;
  };
  struct step {
    vector_fp::simd<uint32_t, 32> codes;  // 128 code bytes: four blocks of 32
    vector_fp::simd<uint32_t, 2> scales;  // four fp16 scales
  };

  static ESIMD_INLINE step load_step(const planes& p, uint64_t nb, uint64_t row,
                                     uint64_t i) SYCL_ESIMD_FUNCTION {
    using vector_fp::cache_hint;
    step s;
    s.codes = vector_fp::load_words<32, cache_hint::uncached, cache_hint::uncached>(
        p.weight + row * nb * 32 + 128 * i);
    s.scales = vector_fp::load_words<2, cache_hint::cached, cache_hint::uncached>(
        p.scales + row * nb * 2 + 8 * i);
    return s;
  }

  static ESIMD_INLINE vector_fp::simd<sycl::half, 4> scales(const step& s) SYCL_ESIMD_FUNCTION {
    return s.scales.template bit_cast_view<sycl::half>();
  }

  // Block j of the step: each code moved into the upper nibble of a byte lane (lanes 0-31 the
  // low nibbles, 32-63 the high nibbles), its half's high byte computed lane-wise, placed in
  // the odd bytes of zeroed halves.
  template <bool MTL>
  static ESIMD_INLINE vector_fp::simd<sycl::half, 64> decode(const step& s,
                                                           int j) SYCL_ESIMD_FUNCTION {
    using vector_fp::simd;
    simd<uint8_t, 32> bytes =
        s.codes.template bit_cast_view<uint8_t>().template select<32, 1>(32 * j);
    simd<uint8_t, 64> v;
    v.template select<32, 1>(0) = simd<uint8_t, 32>(bytes << 4);
    v.template select<32, 1>(32) = bytes;
    simd<uint8_t, 64> high;
    if constexpr (MTL) {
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

// Generic-form launcher: up to 64 rows, rows [0, input_size - TAIL) in groups of VS, then TAIL
// tail rows; work-groups of GS (run time) work-items, one per weight row.
template <class T, int TAIL, int VS, int SBS>
static void vector_forward_kernel_fp4(const void* input, const uint8_t* weight,
                                      const uint8_t* scales, void* output, size_t input_size,
                                      size_t in_features, size_t output_size,
                                      c10::Device device, size_t GS) {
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
    const fp4_format::planes planes{weight, scales};
    cgh.parallel_for(sycl::nd_range<1>(global_size, local_size),
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                       vector_fp::generic_kernel<fp4_format, T, TAIL, VS, SBS>(
                           it, planes, in_features, input, nsb, input_size, GS, boundary,
                           output, output_size);
                     });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

// Exact-row launcher: BATCH rows in work-groups of GS (template) work-items; the row count and
// work-group size that the dispatcher passes are not read.
template <class T, int BATCH, int SBS, int GS>
static void vector_forward_kernel_fp4_mtl(const void* input, const uint8_t* weight,
                                          const uint8_t* scales, void* output,
                                          size_t /*input_size*/, size_t in_features,
                                          size_t output_size, c10::Device device,
                                          size_t /*run-time work-group size*/) {
  const size_t nsb = in_features >> 8;
  const size_t nb = in_features / 64;
  assert(nb % SBS == 0);
  assert(output_size % GS == 0);
  (void)nb;
  sycl::range<1> global_size(output_size);
  sycl::range<1> local_size(GS);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    const fp4_format::planes planes{weight, scales};
    cgh.parallel_for(sycl::nd_range<1>(global_size, local_size),
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                       vector_fp::mtl_kernel<fp4_format, T, BATCH, SBS>(
                           it, planes, in_features, input, nsb, output, output_size);
                     });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

using fp4_launcher = void (*)(const void*, const uint8_t*, const uint8_t*, void*, size_t,
                              size_t, size_t, c10::Device, size_t);

// Every fp4 instance of one activation type T. The dispatcher indexes `mtl` by batch_size - 1
// (entry i: BATCH i + 1) and `generic` by batch_size mod 8 (entry 0: TAIL 8, entry i: TAIL i).
struct fp4_launchers {
  fp4_launcher mtl[8];      // <T, i + 1, 4, GS>, GS 8, 8, 16, 16, 32, 32, 32, 32
  fp4_launcher generic[8];  // <T, TAIL, 8, 4>
};

template <class T, int... I>
constexpr fp4_launchers make_fp4_launchers(std::integer_sequence<int, I...>) {
  return fp4_launchers{
      {&vector_forward_kernel_fp4_mtl<T, I + 1, 4, vector_fp::mtl_group_size(I + 1)>...},
      {&vector_forward_kernel_fp4<T, I == 0 ? 8 : I, 8, 4>...},
  };
}

template <class T>
constexpr fp4_launchers make_fp4_launchers() {
  return make_fp4_launchers<T>(std::make_integer_sequence<int, 8>{});
}

// The instances, one table per activation type (defined in fp4_float.cpp and fp4_half.cpp).
extern const fp4_launchers fp4_float_launchers;
extern const fp4_launchers fp4_half_launchers;
