// The tiled batch kernels of the new path (9 to 64 activation rows): the kernel template vec_batch_kernel<T, VL, KS, VS, WN, WM, QTYPE> and its
// launcher, and the launcher tables of one format.
//
// A work-group computes a tile of VS rows by VS output features with WM x WN = VS work-items.
// In every K step (256 input features) work-item `lid` stages one activation row and one decoded
// weight row into shared local memory; after a barrier, work-item (lm, ln) multiplies its RPW rows
// by its CPW output features out of the two tiles, one K chunk of KS positions at a time, into
// VL-lane half accumulators; a second barrier protects the tiles from the next step's staging.
// After the last step each accumulator is summed by the pairwise-halves reduction and stored.
//
// Numerical contract: lane l of an accumulator takes the half products of the positions k with
// k % VL == l in ascending k, a half multiply then a half add each; the tile geometry does not
// change a result, only VL does.
//
// Included only by the files that instantiate the launchers; the dispatcher sees the tables.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp8_e4m3.h"
#include "formats/fp8_e5m2.h"
#include "formats/q4_0.h"
#include "formats/q4_0_woq.h"
#include "formats/q4_1.h"
#include "new/instances.h"
#include "utils.h"

namespace tiled_detail {

using sycl::ext::intel::esimd::simd;

// The code and scale loads assume what the layouts give on a 16-byte aligned weight buffer (which
// batch_forward requires): code slices and q4_1 / fp8_e4m3 scale groups start at multiples of 16
// bytes; the four q4_0 scales of a step only at a multiple of 8, so they ask for element alignment.
template <int N>
ESIMD_INLINE simd<uint8_t, N> load_codes(const uint8_t* p) SYCL_ESIMD_FUNCTION {
  return sycl::ext::intel::esimd::block_load<uint8_t, N>(p);
}

// The 256 half weights of K step s of a weight row of format F (four 64-weight blocks), through
// the format's decode. The scale records of a step start at a multiple of 16 bytes when they
// fill 16 bytes, else (q4_0, q4_0_woq) only at a multiple of 8, so those ask for element
// alignment.
template <class F>
ESIMD_INLINE simd<sycl::half, 256> decode_step(const uint8_t* codes,
                                               const uint8_t* scales) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  constexpr int SCALE_WORDS = 4 * F::scale_bytes / 4;
  simd<uint8_t, 4 * F::code_bytes> c = load_codes<4 * F::code_bytes>(codes);
  simd<uint32_t, (SCALE_WORDS > 0 ? SCALE_WORDS : 1)> words(0u);
  if constexpr (SCALE_WORDS * 4 % 16 == 0 && SCALE_WORDS > 0) {
    words = esimd::block_load<uint32_t, SCALE_WORDS>(reinterpret_cast<const uint32_t*>(scales));
  } else if constexpr (SCALE_WORDS > 0) {
    simd<uint16_t, 2 * SCALE_WORDS> halves = esimd::block_load<uint16_t, 2 * SCALE_WORDS>(
        reinterpret_cast<const uint16_t*>(scales), esimd::element_aligned);
    words = halves.template bit_cast_view<uint32_t>();
  }
  return F::template decode<4>(c, words);
}

// Pairwise-halves reduction: first half plus second half, each sum rounded to half, down to one.
template <int N>
ESIMD_INLINE sycl::half reduce_halves(simd<sycl::half, N> v) SYCL_ESIMD_FUNCTION {
  if constexpr (N == 1) {
    return v[0];
  } else {
    simd<sycl::half, N / 2> lo = v.template select<N / 2, 1>(0);
    simd<sycl::half, N / 2> hi = v.template select<N / 2, 1>(N / 2);
    return reduce_halves<N / 2>(lo + hi);
  }
}

// The kernel body of one work-item of vec_batch_kernel<T, VL, KS, VS, WN, WM, QTYPE>.
template <class T, int VL, int KS, int VS, int WN, int WM, int QTYPE>
ESIMD_INLINE void tiled_kernel(sycl::nd_item<2> it, const void* input, int in_features,
                               const uint8_t* weight, int nb, const uint8_t* scales, int nsb,
                               int input_size, void* output,
                               int output_size) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  using F = typename format_type<QTYPE>::type;
  constexpr int RPW = VS / WM;  // rows per work-item
  constexpr int CPW = VS / WN;  // output features per work-item
  constexpr int CHUNKS = 256 / KS;
  constexpr uint32_t W_TILE = VS * 512;  // the weight tile follows the input tile
  static_assert(WM * WN == VS && KS % VL == 0 && 256 % KS == 0, "tile geometry");

  esimd::slm_init<VS * 1024>();

  const int tm = static_cast<int>(it.get_group(0));
  const int tn = static_cast<int>(it.get_group(1));
  const int lm = static_cast<int>(it.get_local_id(0));
  const int ln = static_cast<int>(it.get_local_id(1));
  const int lid = lm * WN + ln;
  const int row0 = tm * VS + lm * RPW;  // first row this work-item computes
  const int col0 = tn * VS + ln * CPW;  // first output feature this work-item computes
  const int srow = tm * VS + lid;       // activation row it stages
  const int frow = tn * VS + lid;       // weight row it decodes and stages

  // Tile layout: rows in groups of RPW (weight tile: CPW), one group per lm (ln); inside a group
  // each K chunk holds the KS halves of the group's rows one after another, so one block read
  // yields a chunk of all rows of a group.
  const uint32_t in_stage = (lid / RPW) * RPW * 512 + (lid % RPW) * KS * 2;
  const uint32_t w_stage = W_TILE + (lid / CPW) * CPW * 512 + (lid % CPW) * KS * 2;
  const uint32_t in_read = lm * RPW * 512;
  const uint32_t w_read = W_TILE + ln * CPW * 512;

  const T* in_row = static_cast<const T*>(input) + static_cast<int64_t>(srow) * in_features;
  const uint8_t* code_row = weight + static_cast<int64_t>(frow) * nb * F::code_bytes;
  const uint8_t* scale_row = scales + static_cast<int64_t>(frow) * nb * F::scale_bytes;

  simd<sycl::half, RPW * CPW * VL> acc = 0;

  for (int s = 0; s < nsb; ++s) {
    simd<sycl::half, 256> x;
    if (srow < input_size) {
      simd<T, 256> v = esimd::block_load<T, 256>(in_row + static_cast<int64_t>(s) * 256);
      x = v;
    } else {
      x = 0;
    }
    for (int p = 0; p < CHUNKS; ++p) {
      esimd::slm_block_store<sycl::half, KS>(in_stage + p * RPW * KS * 2,
                                             x.template select<KS, 1>(p * KS));
    }

    simd<sycl::half, 256> w =
        decode_step<F>(code_row + static_cast<int64_t>(s) * 4 * F::code_bytes,
                       scale_row + static_cast<int64_t>(s) * 4 * F::scale_bytes);
    for (int p = 0; p < CHUNKS; ++p) {
      esimd::slm_block_store<sycl::half, KS>(w_stage + p * CPW * KS * 2,
                                             w.template select<KS, 1>(p * KS));
    }

    esimd::barrier();

    if (row0 < input_size) {
      for (int q = 0; q < CHUNKS; ++q) {
        simd<sycl::half, RPW * KS> xb =
            esimd::slm_block_load<sycl::half, RPW * KS>(in_read + q * RPW * KS * 2);
        simd<sycl::half, CPW * KS> wb =
            esimd::slm_block_load<sycl::half, CPW * KS>(w_read + q * CPW * KS * 2);
        for (int a = 0; a < RPW; ++a) {
          for (int b = 0; b < CPW; ++b) {
            for (int t = 0; t < KS; t += VL) {
              simd<sycl::half, VL> xv = xb.template select<VL, 1>(a * KS + t);
              simd<sycl::half, VL> wv = wb.template select<VL, 1>(b * KS + t);
              simd<sycl::half, VL> prod = xv * wv;
              acc.template select<VL, 1>((a * CPW + b) * VL) += prod;
            }
          }
        }
      }
    }

    esimd::barrier();
  }

  for (int a = 0; a < RPW; ++a) {
    const int row = row0 + a;
    if (row >= input_size) continue;
    simd<sycl::half, CPW> sums;
    for (int b = 0; b < CPW; ++b) {
      simd<sycl::half, VL> v = acc.template select<VL, 1>((a * CPW + b) * VL);
      sums.template select<1, 1>(b) = reduce_halves<VL>(v);
    }
    simd<T, CPW> out = sums;
    T* dst = static_cast<T*>(output) + static_cast<int64_t>(row) * output_size + col0;
    if constexpr (sizeof(T) * CPW % 16 == 0) {
      esimd::block_store<T, CPW>(dst, out);
    } else {
      // Four halves: 8 bytes at a multiple of 8 only.
      esimd::block_store<T, CPW>(dst, out, esimd::element_aligned);
    }
  }
}

}  // namespace tiled_detail

// Launcher of one tiled-kernel instance: checks the shape, derives the block counts and the
// scale-plane address, and queues the kernel on the current stream of `device`.
template <class T, int VL, int KS, int VS, int WN, int WM, int QTYPE>
static void vec_batch_kernel(const void* input, const uint8_t* weight, void* output,
                             int input_size, int in_features, int output_size, c10::Device device) {
  constexpr int BS = 4;  // 64-weight blocks per K step
  using F = typename format_type<QTYPE>::type;
  int nb = in_features / 64;
  int nsb = in_features / 256;
  assert(nb % BS == 0);
  assert(output_size % VS == 0);
  const uint8_t* scales = weight + static_cast<int64_t>(nb) * output_size * F::code_bytes;
  sycl::range<2> global_range(static_cast<size_t>((input_size + VS - 1) / VS * WM),
                              static_cast<size_t>(output_size / VS * WN));
  sycl::range<2> local_range(WM, WN);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<2>(global_range, local_range),
                     [=](sycl::nd_item<2> it) SYCL_ESIMD_KERNEL {
                       tiled_detail::tiled_kernel<T, VL, KS, VS, WN, WM, QTYPE>(
                           it, input, in_features, weight, nb, scales, nsb, input_size, output,
                           output_size);
                     });
  };
  submit_kernel(cgf, device, "batch forward kernel");
}

// The launcher table of one format: [lane count][parameter set], both in the order of the list.
template <class SET, int VL, int QTYPE>
static constexpr new_path_launcher launcher_of =
    &vec_batch_kernel<typename SET::T, VL, SET::KS, SET::VS, SET::WN, SET::WM, QTYPE>;

template <int QTYPE, size_t LANE, size_t... S>
static std::array<new_path_launcher, new_path_sets_count> lane_launchers(std::index_sequence<S...>) {
  return {launcher_of<std::tuple_element_t<S, new_path_sets>, new_path_lanes[LANE], QTYPE>...};
}

template <int QTYPE, size_t... L>
static new_path_table format_launchers(std::index_sequence<L...>) {
  return {lane_launchers<QTYPE, L>(std::make_index_sequence<new_path_sets_count>{})...};
}

// Defined here, instantiated once per format by that format's source file.
template <int QTYPE>
const new_path_table& new_path_launchers() {
  static_assert(new_path_has_qtype(QTYPE), "not a new-path format");
  static const new_path_table table =
      format_launchers<QTYPE>(std::make_index_sequence<std::size(new_path_lanes)>{});
  return table;
}
