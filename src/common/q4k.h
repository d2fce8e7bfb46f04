// q4_k vector kernels: the weight reader, the launcher template and the list of its instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
//
// q4_k layout: super-blocks of 256 weights, eight sub-blocks of 32, in three planes: quants (128
// bytes per super-block, sub-block j in bytes 16 j to 16 j + 15, weight 32 j + u in the low
// nibble of byte 16 j + u and weight 32 j + 16 + u in its high nibble), sub_scales (16 bytes:
// an unsigned scale and min per sub-block) and super_scales (4 bytes: the fp16 factors d and
// dmin). Code q of sub-block j stands for half(d * scale_j * q - dmin * min_j) with the
// arithmetic in fp32.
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

// The q4_k data of one weight row, read super-block by super-block.
struct q4_k_weights {
  const uint8_t* quants;      // the row's first quants record
  const uint8_t* sub_scales;  // the row's first sub_scales record
  const uint8_t* factors;     // the row's first (d, dmin) pair

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 32> quants;
    sycl::ext::intel::esimd::simd<uint32_t, 4> sub_scales;
    sycl::ext::intel::esimd::simd<uint32_t, 1> factors;
  };

  q4_k_weights(const uint8_t* quant_plane, uint64_t nsb, const uint8_t* sub_scale_plane,
               const void* super_scale_plane, uint64_t row)
      : quants(quant_plane + row * nsb * 128),
        sub_scales(sub_scale_plane + row * nsb * 16),
        factors(static_cast<const uint8_t*>(super_scale_plane) + row * nsb * 4) {}

  // Codes bypass L1 and L3; sub-block scales may stay in L1, the factors in L1 and L3.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    namespace lsc = sycl::ext::intel::experimental::esimd;
    using lsc::cache_hint;
    using lsc::lsc_data_size;
    raw r;
    r.quants = lsc::lsc_block_load<uint32_t, 32, lsc_data_size::default_size,
                                   cache_hint::uncached, cache_hint::uncached>(
        reinterpret_cast<const uint32_t*>(quants + s * 128));
    r.sub_scales = lsc::lsc_block_load<uint32_t, 4, lsc_data_size::default_size,
                                       cache_hint::cached, cache_hint::uncached>(
        reinterpret_cast<const uint32_t*>(sub_scales + s * 16));
    r.factors = lsc::lsc_block_load<uint32_t, 1, lsc_data_size::default_size, cache_hint::cached,
                                    cache_hint::cached>(
        reinterpret_cast<const uint32_t*>(factors + s * 4));
    return r;
  }

  // a = d * scale_j and b = dmin * min_j in fp32 (exact), then a * q - b in fp32 (one rounding)
  // and the result once to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 256> decode(const raw& r)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint8_t, 128> bytes = r.quants.template bit_cast_view<uint8_t>();
    simd<uint8_t, 256> codes;
    for (int j = 0; j < 8; ++j) {
      simd<uint8_t, 16> b = bytes.template select<16, 1>(16 * j);
      codes.template select<16, 1>(32 * j) = b & static_cast<uint8_t>(0x0F);
      codes.template select<16, 1>(32 * j + 16) = b >> static_cast<uint8_t>(4);
    }
    simd<uint8_t, 16> pairs = r.sub_scales.template bit_cast_view<uint8_t>();
    simd<float, 8> scale = simd<uint8_t, 8>(pairs.template select<8, 2>(0));
    simd<float, 8> min = simd<uint8_t, 8>(pairs.template select<8, 2>(1));
    simd<sycl::half, 2> dd = r.factors.template bit_cast_view<sycl::half>();
    simd<float, 2> f = dd;
    simd<float, 8> a = scale * f[0];
    simd<float, 8> b = min * f[1];
    simd<float, 256> q = codes;
    simd<float, 256> w;
    for (int j = 0; j < 8; ++j) {
      simd<float, 32> qj = q.template select<32, 1>(32 * j);
      simd<float, 32> scaled = qj * a[j];
      w.template select<32, 1>(32 * j) = scaled - b[j];
    }
    return simd<sycl::half, 256>(w);
  }
};

// q4_k launcher: output_size work-items in work-groups of GS, rows in groups of VS and a tail of
// TAIL rows (input_size = TAIL + a multiple of VS, at most 64), one super-block per step.
template <class T, int TAIL, int VS, int SBS>
static void vector_forward_kernel_q4_k(const void* input, const uint8_t* quants,
                                       const uint8_t* sub_scales, const void* super_scales,
                                       void* output, uint64_t input_size, uint64_t in_features,
                                       uint64_t output_size, c10::Device device, uint64_t GS) {
  static_assert(SBS == 1, "one super-block per step");
  const uint64_t nsb = in_features / 256;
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
          q4_k_weights weights(quants, nsb, sub_scales, super_scales, gid);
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

using q4_k_launcher = void (*)(const void*, const uint8_t*, const uint8_t*, const void*, void*,
                               uint64_t, uint64_t, uint64_t, c10::Device, uint64_t);

// Every q4_k instance of one activation type T, indexed by batch_size & 7: entry 0 has TAIL 8,
// entry t TAIL t.
struct q4_k_launchers {
  q4_k_launcher rows[8];  // <T, TAIL, 8, 1>
};

template <class T, int... I>
constexpr q4_k_launchers make_q4_k_launchers(std::integer_sequence<int, I...>) {
  return q4_k_launchers{{&vector_forward_kernel_q4_k<T, (I == 0 ? 8 : I), 8, 1>...}};
}

template <class T>
constexpr q4_k_launchers make_q4_k_launchers() {
  return make_q4_k_launchers<T>(std::make_integer_sequence<int, 8>{});
}

// The instances, one table per activation type (defined in q4k_float.cpp and q4k_half.cpp).
extern const q4_k_launchers q4_k_float_launchers;
extern const q4_k_launchers q4_k_half_launchers;
