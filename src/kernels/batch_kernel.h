// The batch-kernel template: one work-item per output feature (weight row), for up to RS
// activation rows at once, all arithmetic in half precision.
//
// A weight format plugs in through its format type F (formats/<format>.h) with
//   F::code_bytes   code bytes of one 64-weight block in the code plane,
//   F::scale_bytes  bytes of one block's scale record in the scale plane (0: no scale plane),
//   F::decode<NBLK>(codes, scale_words)
//                   the NBLK * QK half weights of NBLK consecutive blocks of one row, from their
//                   NBLK * code_bytes code bytes and their scale records as 32-bit words (one
//                   unused word for a format without a scale plane).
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
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "kernels/args.h"
#include "kernels/shared.h"

namespace kernels {

// Local memory that a batch kernel of RS rows, MS blocks per main-loop step and QK weights per
// block declares (its shared-local-memory form stages RS rows of a step as half).
constexpr uint32_t batch_kernel_slm_bytes(int rs, int ms, int qk) {
  return static_cast<uint32_t>(rs * ms * qk * 2);
}

namespace batch_detail {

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
ESIMD_INLINE void multiply_add(simd<sycl::half, RS * VL>& acc, int r, const simd<sycl::half, N>& x,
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

// One step over NBLK blocks of the work-item's weight row: load and decode the blocks, then
// accumulate every row's activations at positions [k0, k0 + NBLK * QK) against them.
template <class F, class T, int NBLK, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC,
          cache_hint CODE_L1>
ESIMD_INLINE void batch_step(simd<sycl::half, RS * VL>& acc, const uint8_t* codes_at,
                             const uint8_t* scales_at, const T* input, int64_t k0, int input_size,
                             int in_features, int lid) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  constexpr int N = NBLK * QK;
  constexpr int SCALE_WORDS = NBLK * F::scale_bytes / 4;
  static_assert(NBLK * F::scale_bytes % 4 == 0, "scale loads move whole 32-bit words");

  simd<uint8_t, NBLK* F::code_bytes> codes =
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

}  // namespace batch_detail

// The batch kernel of format F for activation type T: MS blocks per main-loop step, the tail
// loop BS blocks at a time, VL lanes, RS rows, QK weights per block (and work-items per
// work-group). nb = in_features / QK blocks per weight row (even), nsb = in_features / (MS * QK)
// main-loop steps; the remaining blocks go BS at a time through the tail loop. The register form
// reads RS activation rows and stores input_size of them; the shared-local-memory form reads and
// stores input_size rows (at most RS).
template <class F, class T, int MS_, int BS_, int VL, int RS_, int QK_, bool USE_SLM, bool USE_LSC>
struct batch_kernel {
  using format = F;
  using activation = T;
  static constexpr int lanes = VL;
  static constexpr int MS = MS_;
  static constexpr int BS = BS_;
  static constexpr int RS = RS_;
  static constexpr int QK = QK_;
  static constexpr uint32_t slm_bytes = batch_kernel_slm_bytes(RS, MS, QK);
  static_assert(!USE_SLM || slm_bytes <= 65536, "staged rows exceed local memory");

  static ESIMD_INLINE void run(sycl::nd_item<1> it, const batch_args& a) SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    namespace bd = batch_detail;
    const int nb = a.in_features / QK;
    const int nsb = a.in_features / (MS * QK);

    esimd::slm_init<slm_bytes>();

    const int gid = static_cast<int>(it.get_global_id(0));
    const int lid = static_cast<int>(it.get_local_id(0));
    const int row = gid < a.output_size ? gid : a.output_size - 1;
    const T* x = static_cast<const T*>(a.input);

    const uint8_t* code_row = a.weight + static_cast<int64_t>(row) * nb * F::code_bytes;
    const uint8_t* scale_row = a.scales + static_cast<int64_t>(row) * nb * F::scale_bytes;

    esimd::simd<sycl::half, RS * VL> acc(sycl::half(0.0f));

    for (int s = 0; s < nsb; ++s) {
      const int64_t b = static_cast<int64_t>(s) * MS;
      bd::batch_step<F, T, MS, VL, RS, QK, USE_SLM, USE_LSC, cache_hint::uncached>(
          acc, code_row + b * F::code_bytes, scale_row + b * F::scale_bytes, x, b * QK,
          a.input_size, a.in_features, lid);
    }
    for (int b = nsb * MS; b < nb; b += BS) {
      bd::batch_step<F, T, BS, VL, RS, QK, USE_SLM, USE_LSC, cache_hint::cached>(
          acc, code_row + static_cast<int64_t>(b) * F::code_bytes,
          scale_row + static_cast<int64_t>(b) * F::scale_bytes, x, static_cast<int64_t>(b) * QK,
          a.input_size, a.in_features, lid);
    }

    if (gid >= a.output_size) return;
    T* out = static_cast<T*>(a.output);
    for (int i = 0; i < a.input_size; ++i) {
      esimd::simd<sycl::half, VL> acc_i = acc.template select<VL, 1>(i * VL);
      esimd::simd<T, 1> sum(pairwise_halves<VL>(acc_i));
      esimd::block_store<T, 1>(out + static_cast<int64_t>(i) * a.output_size + row, sum,
                               esimd::element_aligned);
    }
  }
};

}  // namespace kernels
