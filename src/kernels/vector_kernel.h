// The vector kernels of the fp4, fp6, q8_0, q4_k and q6_k families: one work-item per output
// feature (weight row). A kernel walks its weight row in steps of 256 weights: the work-group
// stages the step's 256 activations of every row in shared local memory as half values (row r
// at byte r * 512), each work-item decodes its 256 weights to half, and every multiply and add
// is a half operation.
//
// Two forms, which round at different points:
// - generic form (1 to 64 rows, rows below `boundary` in groups of VS = 8, then TAIL tail
//   rows): each row's 256 products of a step are reduced to one row sum by pairwise halves
//   (lower half plus upper half, eight times), and the row sums are added, step after step, to
//   a 64-lane accumulator with one lane per row;
// - exact-row form (BATCH rows, 1 to 8; formats of 64-weight blocks only): each row has a
//   64-lane accumulator that takes, block after block, the products of its lanes; the lanes are
//   summed by pairwise halves once at the end.
//
// A weight format plugs in through its format type W (formats/<format>.h), a reader made per
// work-item for its weight row:
//   W::planes                  the device addresses of the weight planes (a plain struct),
//   W(planes, in_features, row)
//   W::raw                     the step's loaded weight data,
//   raw W::load(uint64_t s)    the loads of step s (issued before the staging),
//   W::super_blocks            true: a step is one super-block, decoded as a whole by
//                                simd<half, 256> W::decode(const raw&),
//                              and the work-items stage whole activation rows;
//                              false: a step is four 64-weight blocks, each with one scale,
//                                simd<half, 4> W::scales(const raw&) and
//                                simd<half, 64> W::unscaled(const raw&, int j),
//                              block j's exactly decoded weights, each multiplied by its scale; the
//                              work-items stage 64-element chunks.
//
// Offsets into the buffers are formed in 64 bits. The launches make the global size equal to the
// number of weight rows, so every work-item has a row and every output element one writer.
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "kernels/args.h"
#include "kernels/shared.h"

namespace kernels {

using sycl::ext::intel::experimental::esimd::lsc_data_size;

// Weights per main-loop step and bytes of one staged row.
constexpr int STEP = 256;
constexpr uint32_t ROW_BYTES = STEP * sizeof(sycl::half);

// Local memory that a vector kernel staging `rows` activation rows declares (the generic form
// stages 64, the exact-row form its BATCH rows).
constexpr uint32_t vector_kernel_slm_bytes(int rows) {
  return static_cast<uint32_t>(rows) * ROW_BYTES;
}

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

// Copies a segment of N activations at p into shared local memory at byte `slm_offset`, as half.
template <class T, int N>
ESIMD_INLINE void stage_segment(const T* p, uint32_t slm_offset) SYCL_ESIMD_FUNCTION {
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
      stage_segment<T, 64>(source + r0 * in_features,
                           static_cast<uint32_t>(row * ROW_BYTES + u * 128));
    }
  }
}

// Staging by whole rows: the work-item with local id lid copies rows lid, lid + GS, ... below
// input_size, float rows in four segments of 64 elements, half rows in two segments of 128.
template <class T>
ESIMD_INLINE void stage_rows(const T* input, uint64_t in_features, uint64_t input_size, uint64_t gs,
                             uint64_t lid, uint64_t s) SYCL_ESIMD_FUNCTION {
  constexpr int SEGMENT = std::is_same_v<T, sycl::half> ? 128 : 64;
  for (uint64_t m = 0; m < input_size; m += gs) {
    const uint64_t row = m + lid;
    if (row < input_size) {
      const T* source = input + row * in_features + s * STEP;
      for (int e = 0; e < STEP; e += SEGMENT) {
        stage_segment<T, SEGMENT>(source + e, static_cast<uint32_t>(row * ROW_BYTES + e * 2));
      }
    }
  }
}

// Block j of a block format's step: its exactly decoded weights times its scale, in half.
template <class W>
ESIMD_INLINE simd<sycl::half, 64> scaled_block(const typename W::raw& r, int j,
                                               const simd<sycl::half, 4>& d) SYCL_ESIMD_FUNCTION {
  simd<sycl::half, 64> decoded = W::unscaled(r, j);
  return decoded * d[j];
}

// The 256 half weights of a step for the generic form.
template <class W>
ESIMD_INLINE simd<sycl::half, STEP> step_weights(const typename W::raw& r) SYCL_ESIMD_FUNCTION {
  if constexpr (W::super_blocks) {
    return W::decode(r);
  } else {
    simd<sycl::half, 4> d = W::scales(r);
    simd<sycl::half, STEP> w;
    for (int j = 0; j < 4; ++j) w.template select<64, 1>(64 * j) = scaled_block<W>(r, j, d);
    return w;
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

// The generic form of format W for activation type T: input_size (1 to 64) staged rows,
// boundary = input_size - TAIL rows in groups of VS, then the TAIL tail rows, SBS blocks (block
// formats: 4) or one super-block a step, in work-groups of the run-time size GS; each work-item
// walks the nsb steps of 256 weights of its weight row and stores column `row` of the output.
template <class W, class T, int TAIL_, int VS_, int SBS_>
struct vector_generic_kernel {
  using format = W;
  using activation = T;
  static constexpr bool exact_rows = false;
  static constexpr int TAIL = TAIL_;
  static constexpr int VS = VS_;
  static constexpr int SBS = SBS_;
  static constexpr uint32_t slm_bytes = vector_kernel_slm_bytes(64);
  static_assert(VS == 8 && TAIL >= 1 && TAIL <= VS, "row groups of 8 and a tail of 1 to 8 rows");
  static_assert(SBS == (W::super_blocks ? 1 : 4), "four blocks or one super-block a step");

  static ESIMD_INLINE void run(sycl::nd_item<1> it, const vector_args<W>& a) SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    const T* input = static_cast<const T*>(a.input);
    T* output = static_cast<T*>(a.output);
    const uint64_t nsb = a.in_features >> 8;
    const uint64_t boundary = a.input_size - TAIL;
    const uint64_t row = it.get_global_id(0);
    const uint64_t lid = it.get_local_id(0);
    W weights(a.planes, a.in_features, row);
    esimd::slm_init<slm_bytes>();

    simd<sycl::half, 64> acc(sycl::half(0.0f));
    for (uint64_t s = 0; s < nsb; ++s) {
      typename W::raw raw = weights.load(s);
      if constexpr (W::super_blocks) {
        stage_rows<T>(input, a.in_features, a.input_size, a.group_size, lid, s);
      } else {
        stage_chunks<T>(input, a.in_features, a.input_size, a.group_size, lid, s);
      }
      work_group_barrier();
      simd<sycl::half, STEP> w = step_weights<W>(raw);
      for (uint64_t g = 0; g < boundary; g += VS) accumulate_rows<VS>(acc, g, w);
      accumulate_rows<TAIL>(acc, boundary, w);
      work_group_barrier();
    }

    for (uint64_t g = 0; g < boundary; g += VS) {
      store_rows<T, VS>(output, g, row, a.output_size,
                        acc.template select<VS, 1>(static_cast<int>(g)));
    }
    store_rows<T, TAIL>(output, boundary, row, a.output_size,
                        acc.template select<TAIL, 1>(static_cast<int>(boundary)));
  }
};

// Work-group size of the exact-row form for `batch` rows: the smallest of 8, 16 and 32 that
// gives every row its four staging work-items.
constexpr int exact_rows_group_size(int batch) { return batch <= 2 ? 8 : batch <= 4 ? 16 : 32; }

// The exact-row form of block format W for activation type T: BATCH rows (1 to 8), SBS = 4
// blocks a step, work-groups of GS (at least 4 * BATCH); the row count and the run-time
// work-group size of the arguments are not read. The first 4 * BATCH work-items of a group
// stage, work-item lid chunk lid % 4 of row lid / 4 at byte 128 * lid.
template <class W, class T, int BATCH_, int SBS_, int GS_>
struct vector_exact_rows_kernel {
  using format = W;
  using activation = T;
  static constexpr bool exact_rows = true;
  static constexpr int BATCH = BATCH_;
  static constexpr int SBS = SBS_;
  static constexpr int GS = GS_;
  static constexpr uint32_t slm_bytes = vector_kernel_slm_bytes(BATCH);
  static_assert(!W::super_blocks, "the exact-row form works on 64-weight blocks");
  static_assert(BATCH >= 1 && BATCH <= 8, "one to eight rows");
  static_assert(SBS == 4, "four blocks a step");
  static_assert(GS >= 4 * BATCH, "every row needs four staging work-items");

  static ESIMD_INLINE void run(sycl::nd_item<1> it, const vector_args<W>& a) SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    const T* input = static_cast<const T*>(a.input);
    T* output = static_cast<T*>(a.output);
    const uint64_t nsb = a.in_features >> 8;
    esimd::slm_init<slm_bytes>();
    const uint64_t row = it.get_global_id(0);
    const uint64_t lid = it.get_local_id(0);
    W weights(a.planes, a.in_features, row);
    const bool stager = lid < 4 * BATCH;
    const T* segment = input + (lid / 4) * a.in_features + (lid % 4) * 64;

    // Lane k of row r's 64 lanes takes the columns e = k (mod 64) in ascending order.
    simd<sycl::half, BATCH * 64> acc(sycl::half(0.0f));
    for (uint64_t s = 0; s < nsb; ++s) {
      typename W::raw raw = weights.load(s);
      if (stager) stage_segment<T, 64>(segment + s * STEP, static_cast<uint32_t>(128 * lid));
      work_group_barrier();
      simd<sycl::half, 4> d = W::scales(raw);
      for (int j = 0; j < 4; ++j) {
        simd<sycl::half, 64> w = scaled_block<W>(raw, j, d);
        for (int r = 0; r < BATCH; ++r) {
          simd<sycl::half, 64> x = esimd::slm_block_load<sycl::half, 64>(r * ROW_BYTES + 128 * j);
          simd<sycl::half, 64> acc_r = acc.template select<64, 1>(64 * r);
          simd<sycl::half, 64> product = x * w;
          acc.template select<64, 1>(64 * r) = acc_r + product;
        }
      }
      work_group_barrier();
    }

    // One plain scalar store per row, at a 64-bit address.
    for (int r = 0; r < BATCH; ++r) {
      simd<sycl::half, 64> acc_r = acc.template select<64, 1>(64 * r);
      simd<T, 1> sum(pairwise_halves<64>(acc_r));
      esimd::block_store<T, 1>(output + r * a.output_size + row, sum, esimd::element_aligned);
    }
  }
};

}  // namespace kernels
