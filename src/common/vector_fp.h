// The vector-kernel template of the small float formats (fp4, fp6): one work-item per weight
// row (output feature), the activations of each 256-weight step staged in shared local memory
// as half by the work-group, all arithmetic in half precision.
//
// A weight format plugs in through a format type F with
//   F::planes                  the device addresses of the weight planes (a plain struct),
//   F::step                    the plane words of one step of one weight row,
//   F::load_step(planes, nb, row, i)
//                              the step's words (LSC block loads of 32-bit words),
//   F::scales(step)            the step's four block scales,
//   F::decode<MTL>(step, j)    the 64 unscaled, exactly decoded halves of block j of the step
//                              (MTL picks the exact-row form's variant of the decode).
//
// Two forms, which round at different points:
// - generic form (any row count up to 64, in row groups of VS plus TAIL tail rows): each row's
//   256 products of a step are reduced to one row sum by halving, and the row sums of the
//   steps are added, in step order, in a 64-lane accumulator with one lane per row;
// - exact-row form (BATCH rows): each row has a 64-lane accumulator that takes, block after
//   block, the products of its lanes; the lanes are summed by halving once at the end.
//
// Offsets into the buffers are formed in 64 bits. The launchers make the global size equal to
// the number of weight rows, so every work-item has a row and every output element one writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

namespace vector_fp {

using sycl::ext::intel::esimd::simd;
using sycl::ext::intel::experimental::esimd::cache_hint;
using sycl::ext::intel::experimental::esimd::lsc_data_size;

// n 32-bit words at p through the LSC with the given cache hints.
template <int N, cache_hint L1, cache_hint L3>
ESIMD_INLINE simd<uint32_t, N> load_words(const uint8_t* p) SYCL_ESIMD_FUNCTION {
  namespace lsc = sycl::ext::intel::experimental::esimd;
  return lsc::lsc_block_load<uint32_t, N, lsc_data_size::default_size, L1, L3>(
      reinterpret_cast<const uint32_t*>(p));
}

// The 64 activations of T at p as half: floats rounded to nearest even, halves bit for bit.
template <class T>
ESIMD_INLINE simd<sycl::half, 64> load_activations(const T* p) SYCL_ESIMD_FUNCTION {
  namespace lsc = sycl::ext::intel::experimental::esimd;
  if constexpr (std::is_same_v<T, float>) {
    simd<float, 64> x =
        lsc::lsc_block_load<float, 64, lsc_data_size::default_size, cache_hint::streaming,
                            cache_hint::cached>(p);
    return simd<sycl::half, 64>(x);
  } else {
    simd<uint32_t, 32> words =
        lsc::lsc_block_load<uint32_t, 32, lsc_data_size::default_size, cache_hint::streaming,
                            cache_hint::cached>(reinterpret_cast<const uint32_t*>(p));
    return words.template bit_cast_view<sycl::half>();
  }
}

// Sum of N lanes by halving: lanes [0, N/2) plus lanes [N/2, N), until one lane is left.
template <int N>
ESIMD_INLINE sycl::half pairwise_halves(const simd<sycl::half, N>& v) SYCL_ESIMD_FUNCTION {
  if constexpr (N == 1) {
    return v[0];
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

// Stores N results of rows r0 .. r0 + N - 1 for one weight row: lane q at base + q * stride
// bytes, with one scattered LSC store (write-back hints) when the lane offsets fit its 32-bit
// offsets, else one single-lane store per row from a 64-bit address.
template <class T, int N>
ESIMD_INLINE void store_rows(uint8_t* base, uint64_t stride,
                             const simd<sycl::half, N>& values) SYCL_ESIMD_FUNCTION {
  namespace lsc = sycl::ext::intel::experimental::esimd;
  simd<uint32_t, N> data;
  constexpr lsc_data_size DS =
      std::is_same_v<T, float> ? lsc_data_size::u32 : lsc_data_size::u16u32;
  if constexpr (std::is_same_v<T, float>) {
    simd<float, N> f = values;
    data = f.template bit_cast_view<uint32_t>();
  } else {
    simd<uint16_t, N> bits = values.template bit_cast_view<uint16_t>();
    data = bits;
  }
  uint32_t* out = reinterpret_cast<uint32_t*>(base);
  if (stride * (N - 1) <= UINT32_MAX) {
    simd<uint32_t, N> offsets(0u, static_cast<uint32_t>(stride));
    lsc::lsc_scatter<uint32_t, 1, DS, cache_hint::write_back, cache_hint::write_back, N>(
        out, offsets, data);
  } else {
    for (int q = 0; q < N; ++q) {
      simd<uint32_t, 1> one = data[q];
      lsc::lsc_scatter<uint32_t, 1, DS, cache_hint::write_back, cache_hint::write_back, 1>(
          reinterpret_cast<uint32_t*>(base + stride * q), simd<uint32_t, 1>(0u), one);
    }
  }
}

// Stages block lid mod 4 of row lid / 4 (from `src`, already advanced to the step) at local
// byte `slm_offset`.
template <class T>
ESIMD_INLINE void stage(const T* src, uint32_t slm_offset) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  simd<sycl::half, 64> x = load_activations<T>(src);
  esimd::slm_block_store<sycl::half, 64>(slm_offset, x);
}

// The step's 256 weights: the four blocks decoded, each multiplied by its scale.
template <class F, bool MTL>
ESIMD_INLINE simd<sycl::half, 256> step_weights(typename F::step& s) SYCL_ESIMD_FUNCTION {
  simd<sycl::half, 4> d = F::scales(s);
  simd<sycl::half, 256> w;
  for (int j = 0; j < 4; ++j) {
    simd<sycl::half, 64> decoded = F::template decode<MTL>(s, j);
    w.template select<64, 1>(64 * j) = decoded * d[j];
  }
  return w;
}

// Generic form: `input_size` rows (1 to 64), rows [0, boundary) in groups of VS = 8, then TAIL
// tail rows; work-groups of GS work-items, GS / 4 rows staged per staging pass.
template <class F, class T, int TAIL, int VS, int SBS>
ESIMD_INLINE void generic_kernel(sycl::nd_item<1> it, const typename F::planes& planes,
                                 size_t in_features, const void* input, size_t nsb,
                                 size_t input_size, size_t GS, size_t boundary, void* output,
                                 size_t output_size) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  static_assert(VS == 8 && SBS == 4, "rows are grouped by 8 and steps hold four blocks");
  static_assert(TAIL >= 1 && TAIL <= 8, "one to eight tail rows");
  esimd::slm_init<32768>();

  const uint64_t row = it.get_global_id(0);
  const uint64_t lid = it.get_local_id(0);
  const uint64_t nb = in_features >> 6;
  const T* src = static_cast<const T*>(input) + (lid / 4) * in_features + (lid % 4) * 64;
  const size_t rows_per_pass = GS >> 2;
  simd<sycl::half, 64> acc(0.0f);

  for (size_t i = 0; i < nsb; ++i) {
    typename F::step s = F::load_step(planes, nb, row, i);
    for (size_t r0 = 0; r0 < input_size; r0 += rows_per_pass) {
      if (r0 + lid / 4 < input_size) {
        stage<T>(src + r0 * in_features + 256 * i, static_cast<uint32_t>(r0 * 512 + 128 * lid));
      }
    }
    work_group_barrier();

    simd<sycl::half, 256> w = step_weights<F, false>(s);
    auto row_sum = [&](size_t r) {
      simd<sycl::half, 256> a = esimd::slm_block_load<sycl::half, 256>(
          static_cast<uint32_t>(r * 512));
      simd<sycl::half, 256> products = a * w;
      return pairwise_halves<256>(products);
    };
    for (size_t g = 0; g < boundary; g += 8) {
      simd<sycl::half, 8> sums;
      for (int q = 0; q < 8; ++q) sums[q] = row_sum(g + q);
      simd<sycl::half, 8> lanes = acc.template select<8, 1>(static_cast<int>(g));
      acc.template select<8, 1>(static_cast<int>(g)) = lanes + sums;
    }
    simd<sycl::half, TAIL> tail;
    for (int q = 0; q < TAIL; ++q) tail[q] = row_sum(boundary + q);
    simd<sycl::half, TAIL> lanes = acc.template select<TAIL, 1>(static_cast<int>(boundary));
    acc.template select<TAIL, 1>(static_cast<int>(boundary)) = lanes + tail;
    work_group_barrier();
  }

  uint8_t* out = static_cast<uint8_t*>(output);
  const uint64_t stride = output_size * sizeof(T);
  for (size_t g = 0; g < boundary; g += 8) {
    store_rows<T, 8>(out + (g * output_size + row) * sizeof(T), stride,
                     acc.template select<8, 1>(static_cast<int>(g)));
  }
  store_rows<T, TAIL>(out + (boundary * output_size + row) * sizeof(T), stride,
                      acc.template select<TAIL, 1>(static_cast<int>(boundary)));
}

// Work-group size of the exact-row form for `batch` rows: at least the 4 * batch stagers.
constexpr int mtl_group_size(int batch) { return batch <= 2 ? 8 : batch <= 4 ? 16 : 32; }

// Exact-row form: BATCH rows (1 to 8); the first 4 * BATCH work-items of a group stage.
template <class F, class T, int BATCH, int SBS>
ESIMD_INLINE void mtl_kernel(sycl::nd_item<1> it, const typename F::planes& planes,
                             size_t in_features, const void* input, size_t nsb, void* output,
                             size_t output_size) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  static_assert(SBS == 4, "steps hold four blocks");
  static_assert(BATCH >= 1 && BATCH <= 8, "one to eight rows");
  esimd::slm_init<BATCH * 512>();

  const uint64_t row = it.get_global_id(0);
  const uint64_t lid = it.get_local_id(0);
  const uint64_t nb = in_features >> 6;
  const T* src = static_cast<const T*>(input) + (lid / 4) * in_features + (lid % 4) * 64;
  simd<sycl::half, BATCH * 64> acc(0.0f);

  for (size_t i = 0; i < nsb; ++i) {
    typename F::step s = F::load_step(planes, nb, row, i);
    if (lid < 4 * BATCH) stage<T>(src + 256 * i, static_cast<uint32_t>(lid * 128));
    work_group_barrier();

    simd<sycl::half, 4> d = F::scales(s);
    for (int j = 0; j < 4; ++j) {
      simd<sycl::half, 64> decoded = F::template decode<true>(s, j);
      simd<sycl::half, 64> w = decoded * d[j];
      for (int r = 0; r < BATCH; ++r) {
        simd<sycl::half, 64> a = esimd::slm_block_load<sycl::half, 64>(r * 512 + 128 * j);
        simd<sycl::half, 64> products = a * w;
        simd<sycl::half, 64> sum = acc.template select<64, 1>(64 * r);
        acc.template select<64, 1>(64 * r) = sum + products;
      }
    }
    work_group_barrier();
  }

  // One single-element store per row, at a 64-bit address.
  for (int r = 0; r < BATCH; ++r) {
    simd<T, 1> result = pairwise_halves<64>(acc.template select<64, 1>(64 * r));
    T* at = static_cast<T*>(output) + (static_cast<uint64_t>(r) * output_size + row);
    esimd::scatter<T, 1>(at, simd<uint32_t, 1>(0u), result);
  }
}

}  // namespace vector_fp
