// q8_0 vector kernels: the weight reader, the two launcher templates (the generic form for 1 to
// 64 rows and the exact-row form for 1 to 8 rows) and the list of their instances. Included by
// the files that instantiate the launchers (one per activation type); the dispatcher sees only
// the launcher tables.
//
// q8_0 layout: a code plane of one signed byte per weight, weight row after weight row, then a
// scale plane of one little-endian fp32 scale per 64 weights in the same order. Weight k of a
// row stands for half(half(d) * half(q)) with q its code and d the scale of block k / 64.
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

// The q8_0 data of one weight row, read step by step: 256 codes and their 4 scales per step.
struct q8_0_weights {
  const uint8_t* codes;   // the row's first code
  const uint8_t* scales;  // the row's first scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, 64> codes;
    sycl::ext::intel::esimd::simd<float, 4> scales;
  };

  q8_0_weights(const uint8_t* weight, const uint8_t* scale_plane, uint64_t in_features,
               uint64_t row)
      : codes(weight + row * (in_features / 64 * 64)),
        scales(scale_plane + row * (in_features / 64) * 4) {}

  // Codes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    namespace lsc = sycl::ext::intel::experimental::esimd;
    using lsc::cache_hint;
    using lsc::lsc_data_size;
    raw r;
    r.codes = lsc::lsc_block_load<uint32_t, 64, lsc_data_size::default_size, cache_hint::uncached,
                                  cache_hint::uncached>(
        reinterpret_cast<const uint32_t*>(codes + s * 256));
    r.scales = lsc::lsc_block_load<float, 4, lsc_data_size::default_size, cache_hint::cached,
                                   cache_hint::uncached>(
        reinterpret_cast<const float*>(scales + s * 16));
    return r;
  }

  // Block j of the step: half(scale j) times each of its 64 codes, rounded to half.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 256> decode(const raw& r)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<int8_t, 256> q = r.codes.template bit_cast_view<int8_t>();
    simd<sycl::half, 256> qh = q;
    simd<sycl::half, 4> d = r.scales;
    simd<sycl::half, 256> w;
    for (int j = 0; j < 4; ++j) {
      simd<sycl::half, 64> block = qh.template select<64, 1>(64 * j);
      w.template select<64, 1>(64 * j) = block * d[j];
    }
    return w;
  }
};

// Generic q8_0 launcher: output_size work-items in work-groups of GS, rows in groups of VS and a
// tail of TAIL rows (input_size = TAIL + a multiple of VS, at most 64).
template <class T, int TAIL, int VS, int SBS>
static void vector_forward_kernel_q8_0(const void* input, const uint8_t* weight,
                                       const uint8_t* scales, void* output, uint64_t input_size,
                                       uint64_t in_features, uint64_t output_size,
                                       c10::Device device, uint64_t GS) {
  const uint64_t nb = in_features / 64;
  const uint64_t nsb = in_features >> 8;
  assert(nb % SBS == 0);
  assert(GS % SBS == 0);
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
          q8_0_weights weights(weight, scales, in_features, gid);
          qk_vector::generic_kernel<T, TAIL, VS>(
              weights,
              [&](uint64_t s) {
                qk_vector::stage_chunks<T>(in, in_features, input_size, GS, lid, s);
              },
              nsb, boundary, out, output_size, gid);
        });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

// Exact-row q8_0 launcher: BATCH rows, output_size work-items in work-groups of GS (at least
// 4 * BATCH: the first 4 * BATCH work-items stage a 64-element piece each). input_size and the
// run-time work-group size are not read.
template <class T, int BATCH, int SBS, int GS>
static void vector_forward_kernel_q8_0_mtl(const void* input, const uint8_t* weight,
                                           const uint8_t* scales, void* output,
                                           uint64_t input_size, uint64_t in_features,
                                           uint64_t output_size, c10::Device device, uint64_t) {
  static_assert(GS >= 4 * BATCH, "every row needs four staging work-items");
  (void)input_size;
  const uint64_t nsb = in_features / 256;
  const uint64_t nb = in_features / 64;
  assert(nb % SBS == 0);
  assert(output_size % GS == 0);
  const T* in = static_cast<const T*>(input);
  T* out = static_cast<T*>(output);
  sycl::range<1> global_size(output_size);
  sycl::range<1> local_size(GS);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    cgh.parallel_for(
        sycl::nd_range<1>(global_size, local_size), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
          namespace esimd = sycl::ext::intel::esimd;
          namespace qv = qk_vector;
          esimd::slm_init<BATCH * qv::ROW_BYTES>();
          const uint64_t gid = it.get_global_id(0);
          const uint64_t lid = it.get_local_id(0);
          q8_0_weights weights(weight, scales, in_features, gid);
          // Stager lid copies piece lid % 4 of row lid / 4 to byte 128 * lid.
          const bool stager = lid < 4 * BATCH;
          const T* piece = in + (lid / 4) * in_features + (lid % 4) * 64;

          // Lane k of row r's 64 lanes takes the columns e = k (mod 64) in ascending order.
          esimd::simd<sycl::half, BATCH * 64> acc(sycl::half(0.0f));
          for (uint64_t s = 0; s < nsb; ++s) {
            q8_0_weights::raw raw = weights.load(s);
            if (stager) {
              qv::stage_piece<T, 64>(piece + s * qv::STEP, static_cast<uint32_t>(128 * lid));
            }
            qv::work_group_barrier();
            esimd::simd<sycl::half, qv::STEP> w = q8_0_weights::decode(raw);
            for (int j = 0; j < 4; ++j) {
              esimd::simd<sycl::half, 64> wj = w.template select<64, 1>(64 * j);
              for (int r = 0; r < BATCH; ++r) {
                esimd::simd<sycl::half, 64> x =
                    esimd::slm_block_load<sycl::half, 64>(r * qv::ROW_BYTES + 128 * j);
                esimd::simd<sycl::half, 64> a = acc.template select<64, 1>(64 * r);
                esimd::simd<sycl::half, 64> product = x * wj;
                acc.template select<64, 1>(64 * r) = a + product;
              }
            }
            qv::work_group_barrier();
          }

          for (int r = 0; r < BATCH; ++r) {
            esimd::simd<sycl::half, 64> a = acc.template select<64, 1>(64 * r);
            esimd::simd<T, 1> sum(qv::pairwise_halves<64>(a));
            esimd::block_store<T, 1>(out + r * output_size + gid, sum, esimd::element_aligned);
          }
        });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

using q8_0_launcher = void (*)(const void*, const uint8_t*, const uint8_t*, void*, uint64_t,
                               uint64_t, uint64_t, c10::Device, uint64_t);

// Every q8_0 instance of one activation type T. The exact-row table is indexed by
// batch_size - 1 (entry i: BATCH i + 1), the generic table by batch_size & 7 (entry 0: TAIL 8,
// entry t: TAIL t).
struct q8_0_launchers {
  q8_0_launcher mtl[8];      // <T, i + 1, 4, GS>: GS 8 for 1 and 2 rows, 16 for 3 and 4, else 32
  q8_0_launcher generic[8];  // <T, TAIL, 8, 4>
};

// The smallest of 8, 16 and 32 that gives every row its four staging work-items.
constexpr int q8_0_mtl_group_size(int batch) { return batch <= 2 ? 8 : batch <= 4 ? 16 : 32; }

template <class T, int... I>
constexpr q8_0_launchers make_q8_0_launchers(std::integer_sequence<int, I...>) {
  return q8_0_launchers{
      {&vector_forward_kernel_q8_0_mtl<T, I + 1, 4, q8_0_mtl_group_size(I + 1)>...},
      {&vector_forward_kernel_q8_0<T, (I == 0 ? 8 : I), 8, 4>...},
  };
}

template <class T>
constexpr q8_0_launchers make_q8_0_launchers() {
  return make_q8_0_launchers<T>(std::make_integer_sequence<int, 8>{});
}

// The instances, one table per activation type (defined in int8_float.cpp and int8_half.cpp).
extern const q8_0_launchers q8_0_float_launchers;
extern const q8_0_launchers q8_0_half_launchers;
