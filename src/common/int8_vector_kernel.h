// Building blocks of the vector kernels of the q8_0, q4_k and q6_k families, and the generic
// vector kernel that serves any number of rows up to 64.
//
// A vector kernel has one work-item per output feature (weight row). It walks the weight row in
// steps of 256 weights: the work-group stages the step's 256 activations of every row in shared
// local memory as half values (row r at byte r * 512), each work-item decodes its 256 weights to
// half, and every multiply and add is a half operation.
//
// The generic kernel sums each row's 256 products by pairwise halves (lower half plus upper
// half, eight times) and adds that step sum to the row's accumulator, one half add per row and
// step. Rows below `boundary` are taken in groups of VS = 8, the last TAIL rows as one tail.
//
// A weight format plugs in through a reader object W, made per work-item for its weight row:
//   W::raw                       the step's loaded weight data,
//   raw  W::load(uint64_t s)     the loads of step s (issued before the staging),
//   simd<half, 256> W::decode(const raw&)
//                                the 256 half weights of the step.
//
// Offsets into the buffers are formed in 64 bits.
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"

namespace qk_vector {

using sycl::ext::intel::esimd::simd;
using sycl::ext::intel::experimental::esimd::cache_hint;
using sycl::ext::intel::experimental::esimd::lsc_data_size;

// Weights per main-loop step, bytes of one staged row, and the generic kernel's stage: 64 rows.
constexpr int STEP = 256;
constexpr uint32_t ROW_BYTES = STEP * sizeof(sycl::half);
constexpr uint32_t STAGE_BYTES = 64 * ROW_BYTES;

using batch_kernel_detail::pairwise_halves;
using batch_kernel_detail::work_group_barrier;

// N activations at p (N * sizeof(T) a multiple of 4 bytes, p 4-byte aligned) as half, through an
// LSC block load that streams through L1 and stays in L3. float values round to nearest even.
template <class T, int N>
ESIMD_INLINE simd<sycl::half, N> load_activations(const T* p) SYCL_ESIMD_FUNCTION {
  namespace lsc = sycl::ext::intel::experimental::esimd;
  if constexpr (std::is_same_v<T, sycl::half>) {
    static_assert(N % 2 == 0, "half activations move as 32-bit words");
    simd<uint32_t, N / 2> words =
        lsc::lsc_block_load<uint32_t, N / 2, lsc_data_size::default_size, cache_hint::streaming,
                            cache_hint::cached>(reinterpret_cast<const uint32_t*>(p));
    return words.template bit_cast_view<sycl::half>();
  } else {
    simd<float, N> x = lsc::lsc_block_load<float, N, lsc_data_size::default_size,
                                           cache_hint::streaming, cache_hint::cached>(p);
    return simd<sycl::half, N>(x);
  }
}

// Copies the N activations at p into shared local memory at byte `slm_offset`, as half.
template <class T, int N>
ESIMD_INLINE void stage_piece(const T* p, uint32_t slm_offset) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  esimd::slm_block_store<sycl::half, N>(slm_offset, load_activations<T, N>(p));
}

// Staging in 64-element chunks: the work-item with local id lid copies chunk lid % 4 of rows
// lid / 4, lid / 4 + GS / 4, ... below input_size (GS / 4 rows per pass).
template <class T>
ESIMD_INLINE void stage_chunks(const T* input, uint64_t in_features, uint64_t input_size,
                               uint64_t gs, uint64_t lid, uint64_t s) SYCL_ESIMD_FUNCTION {
  const uint64_t q = lid / 4;
  const uint64_t u = lid % 4;
  const T* source = input + q * in_features + u * 64 + s * STEP;
  for (uint64_t r0 = 0; r0 < input_size; r0 += gs / 4) {
    const uint64_t row = r0 + q;
    if (row < input_size) {
      stage_piece<T, 64>(source + r0 * in_features,
                         static_cast<uint32_t>(row * ROW_BYTES + u * 128));
    }
  }
}

// Staging by whole rows: the work-item with local id lid copies rows lid, lid + GS, ... below
// input_size, float rows in four loads of 64 elements, half rows in two loads of 128.
template <class T>
ESIMD_INLINE void stage_rows(const T* input, uint64_t in_features, uint64_t input_size,
                             uint64_t gs, uint64_t lid, uint64_t s) SYCL_ESIMD_FUNCTION {
  constexpr int PIECE = std::is_same_v<T, sycl::half> ? 128 : 64;
  for (uint64_t m = 0; m < input_size; m += gs) {
    const uint64_t row = m + lid;
    if (row < input_size) {
      const T* source = input + row * in_features + s * STEP;
      for (int e = 0; e < STEP; e += PIECE) {
        stage_piece<T, PIECE>(source + e, static_cast<uint32_t>(row * ROW_BYTES + e * 2));
      }
    }
  }
}

// Sum of the products of staged row `row` with the step's weights, by pairwise halves.
ESIMD_INLINE sycl::half row_sum(uint64_t row, const simd<sycl::half, STEP>& w) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  simd<sycl::half, STEP> x =
      esimd::slm_block_load<sycl::half, STEP>(static_cast<uint32_t>(row * ROW_BYTES));
  simd<sycl::half, STEP> products = x * w;
  return pairwise_halves<STEP>(products)[0];
}

// The W sums of rows first .. first + W - 1, added to their accumulators in one W-wide add.
template <int W>
ESIMD_INLINE void accumulate_rows(simd<sycl::half, 64>& acc, uint64_t first,
                                  const simd<sycl::half, STEP>& w) SYCL_ESIMD_FUNCTION {
  simd<sycl::half, W> sums;
  for (int t = 0; t < W; ++t) sums[t] = row_sum(first + t, w);
  simd<sycl::half, W> a = acc.template select<W, 1>(static_cast<int>(first));
  acc.template select<W, 1>(static_cast<int>(first)) = a + sums;
}

// Stores lane k of v at output[(first + k) * output_size + gid], k < W, with one W-lane scatter
// whose lane offsets are 32-bit; when they would not fit, lane by lane from 64-bit addresses.
// float results widen exactly; half results travel in the low 16 bits of 32-bit lanes.
template <class T, int W>
ESIMD_INLINE void store_rows(T* output, uint64_t first, uint64_t gid, uint64_t output_size,
                             const simd<sycl::half, W>& v) SYCL_ESIMD_FUNCTION {
  namespace lsc = sycl::ext::intel::experimental::esimd;
  using E = std::conditional_t<std::is_same_v<T, float>, float, uint32_t>;
  constexpr lsc_data_size DS =
      std::is_same_v<T, float> ? lsc_data_size::default_size : lsc_data_size::u16u32;
  simd<E, W> values;
  if constexpr (std::is_same_v<T, float>) {
    values = simd<float, W>(v);
  } else {
    simd<uint16_t, W> bits = v.template bit_cast_view<uint16_t>();
    values = simd<uint32_t, W>(bits);
  }
  T* base = output + first * output_size + gid;
  const uint64_t row_bytes = output_size * sizeof(T);
  if (static_cast<uint64_t>(W - 1) * row_bytes <= UINT32_MAX) {
    simd<uint32_t, W> offsets(0u, static_cast<uint32_t>(row_bytes));
    lsc::lsc_scatter<E, 1, DS, cache_hint::write_back, cache_hint::write_back, W>(
        reinterpret_cast<E*>(base), offsets, values);
  } else {
    for (int k = 0; k < W; ++k) {
      simd<E, 1> one = values.template select<1, 1>(k);
      lsc::lsc_scatter<E, 1, DS, cache_hint::write_back, cache_hint::write_back, 1>(
          reinterpret_cast<E*>(base + k * output_size), simd<uint32_t, 1>(0u), one);
    }
  }
}

// The generic vector kernel of work-item (gid, lid): nsb steps of 256 weights of the reader's
// weight row against input_size (1 to 64) staged rows, boundary = input_size - TAIL rows in
// groups of VS, then the TAIL tail rows; results go to column gid of output. `stage(s)` copies
// the work-item's share of step s's activations into the stage.
template <class T, int TAIL, int VS, class W, class Stage>
ESIMD_INLINE void generic_kernel(W& weights, Stage stage, uint64_t nsb, uint64_t boundary,
                                 T* output, uint64_t output_size,
                                 uint64_t gid) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  namespace qv = qk_vector;
  static_assert(VS == 8 && TAIL >= 1 && TAIL <= VS, "row groups of 8 and a tail of 1 to 8 rows");
  esimd::slm_init<qv::STAGE_BYTES>();

  esimd::simd<sycl::half, 64> acc(sycl::half(0.0f));
  for (uint64_t s = 0; s < nsb; ++s) {
    typename W::raw raw = weights.load(s);
    stage(s);
    qv::work_group_barrier();
    esimd::simd<sycl::half, qv::STEP> w = weights.decode(raw);
    for (uint64_t g = 0; g < boundary; g += VS) qv::accumulate_rows<VS>(acc, g, w);
    qv::accumulate_rows<TAIL>(acc, boundary, w);
    qv::work_group_barrier();
  }

  for (uint64_t g = 0; g < boundary; g += VS) {
    qv::store_rows<T, VS>(output, g, gid, output_size,
                          acc.template select<VS, 1>(static_cast<int>(g)));
  }
  qv::store_rows<T, TAIL>(output, boundary, gid, output_size,
                          acc.template select<TAIL, 1>(static_cast<int>(boundary)));
}

}  // namespace qk_vector
