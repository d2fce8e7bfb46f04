// q6_k vector kernels: the weight reader, the launcher template and the list of its instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
//
// q6_k layout: super-blocks of 256 weights, 16 sub-blocks of 16, each weight a 6-bit code c
// standing for y = c - 32, in four planes: plane2 (64 bytes per super-block, the high 2 bits of
// every code), plane4 (128 bytes, the low 4 bits), sub_scales (16 signed bytes, one per
// sub-block) and super_scale (one fp16 d). Weight k of sub-block j stands for
// half(d * sc_j * y_k), both products exact in fp32.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/int8_vector_kernel.h"
#include "utils.h"

// The q6_k data of one weight row, read super-block by super-block.
struct q6_k_weights {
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

  q6_k_weights(const uint32_t* plane2_start, uint64_t nsb, const uint32_t* plane4_start,
               const int8_t* sub_scale_plane, const sycl::half* super_scale_plane, uint64_t row)
      : plane2(plane2_start + row * nsb * 16),
        plane4(plane4_start + row * nsb * 32),
        sub_scales(sub_scale_plane + row * nsb * 16),
        super_scale(super_scale_plane + row * nsb) {}

  // Code planes bypass L1 and L3, the sub-block scales may stay in L1; d is a plain 2-byte load.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    namespace lsc = sycl::ext::intel::experimental::esimd;
    using lsc::cache_hint;
    using lsc::lsc_data_size;
    raw r;
    r.plane2 = lsc::lsc_block_load<uint32_t, 16, lsc_data_size::default_size,
                                   cache_hint::uncached, cache_hint::uncached>(plane2 + s * 16);
    r.plane4 = lsc::lsc_block_load<uint32_t, 32, lsc_data_size::default_size,
                                   cache_hint::uncached, cache_hint::uncached>(plane4 + s * 32);
    r.sub_scales = lsc::lsc_block_load<uint32_t, 4, lsc_data_size::default_size,
                                       cache_hint::cached, cache_hint::uncached>(
        reinterpret_cast<const uint32_t*>(sub_scales + s * 16));
    r.d = esimd::block_load<sycl::half, 1>(super_scale + s, esimd::element_aligned);
    return r;
  }

  // Word-parallel unpacking of the 256 codes: plane4 word i gives the low bits of weights
  // 8 i .. 8 i + 3 (high nibbles) and 8 i + 4 .. 8 i + 7 (low nibbles); plane2 word i gives the
  // high bits of weights 16 i + 4 m + t in bits 8 t + 7 - 2 m and 8 t + 6 - 2 m. Then
  // ds_j = d * sc_j and ds_j * (c - 32) in fp32 (both exact), rounded once to half.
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

// q6_k launcher: output_size work-items in work-groups of GS, rows in groups of VS and a tail of
// TAIL rows (input_size = TAIL + a multiple of VS, at most 64), one super-block per step.
template <class T, int TAIL, int VS, int SBS>
static void vector_forward_kernel_q6_k(const void* input, const uint32_t* plane2,
                                       const uint32_t* plane4, const int8_t* sub_scales,
                                       const sycl::half* super_scale, void* output,
                                       uint64_t input_size, uint64_t in_features,
                                       uint64_t output_size, c10::Device device, uint64_t GS) {
  static_assert(SBS == 1, "one super-block per step");
  const uint64_t nsb = in_features >> 8;
  assert(output_size % GS == 0);
  assert(input_size <= 64);
  const uint64_t boundary = input_size - TAIL;
  assert(boundary % VS == 0);
  const T* in = static_cast<const T*>(input);
  T* out = static_cast<T*>(output);
  sycl::range<1> global_size(output_size);
  sycl::range<1> local_size(GS);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    cgh.parallel_for(
        sycl::nd_range<1>(global_size, local_size), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
          const uint64_t gid = it.get_global_id(0);
          const uint64_t lid = it.get_local_id(0);
          q6_k_weights weights(plane2, nsb, plane4, sub_scales, super_scale, gid);
          qk_vector::generic_kernel<T, TAIL, VS>(
              weights,
              [&](uint64_t s) {
                qk_vector::stage_rows<T>(in, in_features, input_size, GS, lid, s);
              },
              nsb, boundary, out, output_size, gid);
        });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

using q6_k_launcher = void (*)(const void*, const uint32_t*, const uint32_t*, const int8_t*,
                               const sycl::half*, void*, uint64_t, uint64_t, uint64_t,
                               c10::Device, uint64_t);

// Every q6_k instance of one activation type T, indexed by batch_size & 7: entry 0 has TAIL 8,
// entry t TAIL t.
struct q6_k_launchers {
  q6_k_launcher rows[8];  // <T, TAIL, 8, 1>
};

template <class T, int... I>
constexpr q6_k_launchers make_q6_k_launchers(std::integer_sequence<int, I...>) {
  return q6_k_launchers{{&vector_forward_kernel_q6_k<T, (I == 0 ? 8 : I), 8, 1>...}};
}

template <class T>
constexpr q6_k_launchers make_q6_k_launchers() {
  return make_q6_k_launchers<T>(std::make_integer_sequence<int, 8>{});
}

// The instances, one table per activation type (defined in q6k_float.cpp and q6k_half.cpp).
extern const q6_k_launchers q6_k_float_launchers;
extern const q6_k_launchers q6_k_half_launchers;
