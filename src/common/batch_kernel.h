// The batch-kernel template: one work-item per output feature (weight row), for up to RS
// activation rows at once, all arithmetic in half precision.
//
// A weight format plugs in through a format type F with
//   F::code_bytes   code bytes of one 64-weight block in the code plane,
//   F::scale_bytes  bytes of one block's scale record in the scale plane (0: no scale plane),
//   F::decode<NBLK>(codes, scale_words)
//                   the NBLK * QK half weights of NBLK consecutive blocks of one row, from their
//                   NBLK * code_bytes code bytes and their scale records as 32-bit words.
//
// Forms:
// - register form (USE_SLM false): each work-item loads every activation row itself;
// - shared-local-memory form (USE_SLM true, RS 48): the 64 work-items of a work-group stage the
//   activations of a step in shared local memory as half, then every work-item reads them back;
// - USE_LSC: the code and scale loads are LSC block loads of 32-bit elements with cache hints
//   (main-loop codes bypass L1 and L3; every other weight-side load may stay in L1).
//
// Accumulation order (the numerical contract): lane l of row r's VL-lane accumulator takes the
// products of weight positions l, l + VL, l + 2 VL, ... in ascending order, a half multiply then
// a half add each; the lanes are summed by halving (lower half plus upper half).
//
// Offsets into the buffers are formed in 64 bits. Work-items past the last output feature
// compute on the last weight row, take part in the staging and the barriers, and store nothing.
//
// Below the kernel body: the macro that defines a family's launcher template, and the table of
// a family's instances for one activation type, built from one list.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "host/strided.h"
#include "utils.h"

namespace batch_kernel_detail {

using sycl::ext::intel::esimd::simd;
using sycl::ext::intel::experimental::esimd::cache_hint;

// N code bytes of one row at p (a multiple of 16 bytes from a 16-byte aligned buffer start).
template <int N, bool USE_LSC, cache_hint L1>
ESIMD_INLINE simd<uint8_t, N> load_codes(const uint8_t* p) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  namespace lsc = sycl::ext::intel::experimental::esimd;
  static_assert(N % 4 == 0, "code loads move whole 32-bit words");
  if constexpr (USE_LSC) {
    simd<uint32_t, N / 4> words =
        lsc::lsc_block_load<uint32_t, N / 4, lsc::lsc_data_size::default_size, L1,
                            cache_hint::uncached>(reinterpret_cast<const uint32_t*>(p));
    return words.template bit_cast_view<uint8_t>();
  } else {
    return esimd::block_load<uint8_t, N>(p);
  }
}

// W 32-bit words of scale records at p. Scale rows start at any multiple of 4 bytes, so the
// plain form asks only for element alignment.
template <int W, bool USE_LSC>
ESIMD_INLINE simd<uint32_t, W> load_scale_words(const uint8_t* p) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  namespace lsc = sycl::ext::intel::experimental::esimd;
  const uint32_t* words = reinterpret_cast<const uint32_t*>(p);
  if constexpr (USE_LSC) {
    return lsc::lsc_block_load<uint32_t, W, lsc::lsc_data_size::default_size, cache_hint::cached,
                               cache_hint::uncached>(words);
  } else {
    return esimd::block_load<uint32_t, W>(words, esimd::element_aligned);
  }
}

// N activations of type T at p, as half.
template <class T, int N>
ESIMD_INLINE simd<sycl::half, N> load_activations(const T* p) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  simd<T, N> x = esimd::block_load<T, N>(p);
  if constexpr (std::is_same_v<T, sycl::half>) {
    return x;
  } else {
    return simd<sycl::half, N>(x);
  }
}

// acc_r <- x * w + acc_r for the VL-lane chunks of an N-weight step, in ascending position.
template <int VL, int RS, int N>
ESIMD_INLINE void multiply_add(simd<sycl::half, RS * VL>& acc, int r,
                               const simd<sycl::half, N>& x,
                               const simd<sycl::half, N>& w) SYCL_ESIMD_FUNCTION {
  simd<sycl::half, VL> a = acc.template select<VL, 1>(r * VL);
  for (int k = 0; k < N; k += VL) {
    simd<sycl::half, VL> xk = x.template select<VL, 1>(k);
    simd<sycl::half, VL> wk = w.template select<VL, 1>(k);
    simd<sycl::half, VL> product = xk * wk;
    a = product + a;
  }
  acc.template select<VL, 1>(r * VL) = a;
}

// Sum of N lanes by halving: lanes [0, N/2) plus lanes [N/2, N), until one lane is left.
template <int N>
ESIMD_INLINE simd<sycl::half, 1> pairwise_halves(const simd<sycl::half, N>& v) SYCL_ESIMD_FUNCTION {
  if constexpr (N == 1) {
    return v;
  } else {
    simd<sycl::half, N / 2> lo = v.template select<N / 2, 1>(0);
    simd<sycl::half, N / 2> hi = v.template select<N / 2, 1>(N / 2);
    return pairwise_halves<N / 2>(lo + hi);
  }
}

// Fence for global and local memory, then the work-group barrier.
ESIMD_INLINE void work_group_barrier() SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  esimd::fence<esimd::fence_mask::global_coherent_fence | esimd::fence_mask::local_barrier>();
  esimd::barrier();
}

// One step over NBLK blocks of the work-item's weight row: load and decode the blocks, then
// accumulate every row's activations at positions [k0, k0 + NBLK * QK) against them.
template <class F, class T, int NBLK, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC,
          cache_hint CODE_L1>
ESIMD_INLINE void batch_step(simd<sycl::half, RS * VL>& acc, const uint8_t* codes_at,
                             const uint8_t* scales_at, const T* input, int64_t k0,
                             int input_size, int in_features, int lid) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  constexpr int N = NBLK * QK;
  constexpr int SCALE_WORDS = NBLK * F::scale_bytes / 4;
  static_assert(NBLK * F::scale_bytes % 4 == 0, "scale loads move whole 32-bit words");

  simd<uint8_t, NBLK * F::code_bytes> codes =
      load_codes<NBLK * F::code_bytes, USE_LSC, CODE_L1>(codes_at);
  simd<uint32_t, (SCALE_WORDS > 0 ? SCALE_WORDS : 1)> scale_words(0u);
  if constexpr (SCALE_WORDS > 0) {
    scale_words = load_scale_words<SCALE_WORDS, USE_LSC>(scales_at);
  }
  simd<sycl::half, N> w = F::template decode<NBLK>(codes, scale_words);

  if constexpr (USE_SLM) {
    // Segment p of staged row r: QK activations, at byte (r * NBLK + p) * QK * 2. The QK
    // work-items of the group take the segments in turn: p = lid mod NBLK, rows from
    // lid / NBLK in steps of QK / NBLK.
    constexpr uint32_t SEG_BYTES = QK * sizeof(sycl::half);
    const int p = lid % NBLK;
    for (int r = lid / NBLK; r < input_size; r += QK / NBLK) {
      const T* src = input + static_cast<int64_t>(r) * in_features + k0 + p * QK;
      simd<sycl::half, QK> x = load_activations<T, QK>(src);
      esimd::slm_block_store<sycl::half, QK>((r * NBLK + p) * SEG_BYTES, x);
    }
    work_group_barrier();
    for (int i = 0; i < input_size; ++i) {
      simd<sycl::half, N> x = esimd::slm_block_load<sycl::half, N>(i * NBLK * SEG_BYTES);
      multiply_add<VL, RS, N>(acc, i, x, w);
    }
    work_group_barrier();
  } else {
    for (int r = 0; r < RS; ++r) {
      const T* src = input + static_cast<int64_t>(r) * in_features + k0;
      simd<sycl::half, N> x = load_activations<T, N>(src);
      multiply_add<VL, RS, N>(acc, r, x, w);
    }
  }
}

}  // namespace batch_kernel_detail

// The kernel body. nb = in_features / QK blocks per weight row (even), nsb = in_features /
// (MS * QK) main-loop steps; the remaining blocks go BS at a time through the tail loop.
// The register form reads RS activation rows and stores input_size of them; the
// shared-local-memory form reads and stores input_size rows (at most RS).
template <class F, class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
ESIMD_INLINE void batch_kernel(sycl::nd_item<1> it, int output_size, const uint8_t* weight,
                               int nb, const uint8_t* scales, int nsb, const void* input,
                               int input_size, int in_features, void* output) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  namespace bk = batch_kernel_detail;
  using bk::cache_hint;
  static_assert(!USE_SLM || RS * MS * QK * 2 <= 65536, "staged rows exceed local memory");

  esimd::slm_init<RS * MS * QK * 2>();

  const int gid = static_cast<int>(it.get_global_id(0));
  const int lid = static_cast<int>(it.get_local_id(0));
  const int row = gid < output_size ? gid : output_size - 1;
  const T* x = static_cast<const T*>(input);

  const uint8_t* code_row = weight + static_cast<int64_t>(row) * nb * F::code_bytes;
  const uint8_t* scale_row = scales + static_cast<int64_t>(row) * nb * F::scale_bytes;

  esimd::simd<sycl::half, RS * VL> acc(sycl::half(0.0f));

  for (int s = 0; s < nsb; ++s) {
    const int64_t b = static_cast<int64_t>(s) * MS;
    bk::batch_step<F, T, MS, VL, RS, QK, USE_SLM, USE_LSC, cache_hint::uncached>(
        acc, code_row + b * F::code_bytes, scale_row + b * F::scale_bytes, x, b * QK,
        input_size, in_features, lid);
  }
  for (int b = nsb * MS; b < nb; b += BS) {
    bk::batch_step<F, T, BS, VL, RS, QK, USE_SLM, USE_LSC, cache_hint::cached>(
        acc, code_row + static_cast<int64_t>(b) * F::code_bytes,
        scale_row + static_cast<int64_t>(b) * F::scale_bytes, x, static_cast<int64_t>(b) * QK,
        input_size, in_features, lid);
  }

  if (gid >= output_size) return;
  T* out = static_cast<T*>(output);
  for (int i = 0; i < input_size; ++i) {
    esimd::simd<sycl::half, VL> a = acc.template select<VL, 1>(i * VL);
    esimd::simd<T, 1> sum(bk::pairwise_halves<VL>(a));
    esimd::block_store<T, 1>(out + static_cast<int64_t>(i) * output_size + row, sum,
                             esimd::element_aligned);
  }
}

// What every batch-kernel launcher takes: the activations, the code plane, the scale plane
// (null for a format without one), the output, and the three sizes; it queues the kernel on the
// current stream of `device`.
using batch_launcher = void (*)(const void* input, const uint8_t* weight, const uint8_t* scales,
                                void* output, int input_size, int in_features, int output_size,
                                c10::Device device);

// Defines NAME, the launcher template of the format FORMAT's batch kernel: one work-item per
// output feature, work-groups of QK work-items, recorded under PROFILE_NAME. The kernel lambda
// is written inside NAME, so its type name starts with NAME's instance. DECODER is the format's
// host decoder (host/formats/<format>.h): in the host platform's fast mode the launch is done
// by the lane-strided host engine, which computes and stores the same input_size rows. A format
// without a scale plane takes a null `scales`. Also defines NAME##_instances, through which
// make_batch_launchers takes the instances' addresses.
#define QUARVEL_BATCH_LAUNCHER(NAME, FORMAT, DECODER, PROFILE_NAME)                             \
  template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>         \
  static void NAME(const void* input, const uint8_t* weight, const uint8_t* scales,              \
                   void* output, int input_size, int in_features, int output_size,               \
                   c10::Device device) {                                                         \
    int nb = in_features / QK;                                                                   \
    int nsb = in_features / (MS * QK);                                                           \
    assert(nb % BS == 0);                                                                        \
    assert(input_size <= RS);                                                                    \
    if constexpr (FORMAT::scale_bytes == 0) {                                                    \
      assert(scales == nullptr);                                                                 \
    }                                                                                            \
    sycl::range<1> global_size(static_cast<size_t>((output_size + QK - 1) / QK * QK));           \
    sycl::range<1> local_size(QK);                                                               \
    auto kernel = [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {                                   \
      batch_kernel<FORMAT, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>(                             \
          it, output_size, weight, nb, scales, nsb, input, input_size, in_features, output);     \
    };                                                                                           \
    auto host_body = [=] {                                                                       \
      const T* x = static_cast<const T*>(input);                                                 \
      T* y = static_cast<T*>(output);                                                            \
      if constexpr (FORMAT::scale_bytes == 0) {                                                  \
        host::strided_forward<VL>(DECODER(weight, in_features), x, input_size, in_features, y,   \
                                  output_size);                                                  \
      } else {                                                                                   \
        host::strided_forward<VL>(DECODER(weight, scales, in_features), x, input_size,           \
                                  in_features, y, output_size);                                  \
      }                                                                                          \
    };                                                                                           \
    submit_kernel(device, PROFILE_NAME, sycl::nd_range<1>(global_size, local_size), kernel,      \
                  RS * MS * QK * 2, host_body);                                                  \
  }                                                                                              \
                                                                                                 \
  struct NAME##_instances {                                                                      \
    template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>       \
    static constexpr batch_launcher launcher = &NAME<T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>;   \
  }

// Every instance of one family and activation type T: register forms for 1 to R32 rows with
// 32 lanes and for 1 to R16 rows with 16 lanes, and the three 48-row forms. The dispatchers
// index the two row tables by batch_size - 1 (entry i has RS = i + 1).
template <int R32, int R16>
struct batch_launchers {
  batch_launcher rows32[R32];  // <T, MS, 2, 32, i + 1, 64, false, false>
  batch_launcher rows16[R16];  // <T, MS, 2, 16, i + 1, 64, false, true>
  batch_launcher slm32;        // <T, MS, 2, 32, 48, 64, true, false>
  batch_launcher slm16_lsc;    // <T, MS, 2, 16, 48, 64, true, true>
  batch_launcher slm16;        // <T, MS, 2, 16, 48, 64, true, false>
};

// The one list of instances (BS 2, QK 64 throughout), for the launcher template behind L (a
// NAME##_instances of QUARVEL_BATCH_LAUNCHER) with MS blocks per main-loop step.
template <class L, class T, int MS, int R32, int R16, int... I32, int... I16>
constexpr batch_launchers<R32, R16> make_batch_launchers(std::integer_sequence<int, I32...>,
                                                         std::integer_sequence<int, I16...>) {
  return batch_launchers<R32, R16>{
      {L::template launcher<T, MS, 2, 32, I32 + 1, 64, false, false>...},
      {L::template launcher<T, MS, 2, 16, I16 + 1, 64, false, true>...},
      L::template launcher<T, MS, 2, 32, 48, 64, true, false>,
      L::template launcher<T, MS, 2, 16, 48, 64, true, true>,
      L::template launcher<T, MS, 2, 16, 48, 64, true, false>,
  };
}

template <class L, class T, int MS, int R32, int R16>
constexpr batch_launchers<R32, R16> make_batch_launchers() {
  return make_batch_launchers<L, T, MS, R32, R16>(std::make_integer_sequence<int, R32>{},
                                                  std::make_integer_sequence<int, R16>{});
}
