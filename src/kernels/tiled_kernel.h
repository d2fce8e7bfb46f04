// The tiled batch kernel (9 to 64 activation rows) of the formats of formats.h with tiled
// kernels.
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
// A format plugs in through its format type F (formats/<format>.h): F::code_bytes and
// F::scale_bytes of a 64-weight block and F::decode<4>, the decode of four blocks that the
// batch kernels use too.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "kernels/args.h"
#include "kernels/shared.h"

namespace kernels {

// Local memory that a tiled kernel of tile edge VS declares: the activation tile and the weight
// tile, VS rows of 256 halves each.
constexpr uint32_t tiled_kernel_slm_bytes(int vs) { return static_cast<uint32_t>(vs) * 1024; }

namespace tiled_detail {

// The 256 half weights of one K step of a weight row of format F (four 64-weight blocks),
// through the format's decode. The loads assume what the layouts give on a 16-byte aligned
// weight buffer (which batch_forward requires): code slices start at multiples of 16 bytes, and
// so do the scale records of a step when they fill 16 bytes (q4_1, fp8_e4m3); the four q4_0 and
// q4_0_woq scales of a step start only at a multiple of 8, so they ask for element alignment.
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

}  // namespace tiled_detail

// The tiled kernel of format F for activation type T: VL accumulator lanes, K chunks of KS,
// tiles of VS rows by VS output features, WN work-items along the output features and WM along
// the rows.
template <class F, class T, int VL, int KS, int VS_, int WN_, int WM_>
struct tiled_kernel {
  using format = F;
  using activation = T;
  static constexpr int lanes = VL;
  static constexpr int VS = VS_;
  static constexpr int WN = WN_;
  static constexpr int WM = WM_;
  static constexpr uint32_t slm_bytes = tiled_kernel_slm_bytes(VS);
  static_assert(WM * WN == VS && KS % VL == 0 && 256 % KS == 0, "tile geometry");

  static ESIMD_INLINE void run(sycl::nd_item<2> it, const batch_args& args) SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    const int in_features = args.in_features;
    const int input_size = args.input_size;
    const int output_size = args.output_size;
    const int nb = in_features / 64;
    const int nsb = in_features / 256;
    constexpr int RPW = VS / WM;  // rows per work-item
    constexpr int CPW = VS / WN;  // output features per work-item
    constexpr int CHUNKS = 256 / KS;
    constexpr uint32_t W_TILE = VS * 512;  // the weight tile follows the input tile

    esimd::slm_init<slm_bytes>();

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

    const T* in_row = static_cast<const T*>(args.input) + static_cast<int64_t>(srow) * in_features;
    const uint8_t* code_row = args.weight + static_cast<int64_t>(frow) * nb * F::code_bytes;
    const uint8_t* scale_row = args.scales + static_cast<int64_t>(frow) * nb * F::scale_bytes;

    simd<sycl::half, RPW* CPW* VL> acc = 0;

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
          tiled_detail::decode_step<F>(code_row + static_cast<int64_t>(s) * 4 * F::code_bytes,
                                       scale_row + static_cast<int64_t>(s) * 4 * F::scale_bytes);
      for (int p = 0; p < CHUNKS; ++p) {
        esimd::slm_block_store<sycl::half, KS>(w_stage + p * CPW * KS * 2,
                                               w.template select<KS, 1>(p * KS));
      }

      work_group_barrier();

      if (row0 < input_size) {
        for (int q = 0; q < CHUNKS; ++q) {
          simd<sycl::half, RPW* KS> xb =
              esimd::slm_block_load<sycl::half, RPW * KS>(in_read + q * RPW * KS * 2);
          simd<sycl::half, CPW* KS> wb =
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

      work_group_barrier();
    }

    for (int a = 0; a < RPW; ++a) {
      const int row = row0 + a;
      if (row >= input_size) continue;
      simd<sycl::half, CPW> sums;
      for (int b = 0; b < CPW; ++b) {
        simd<sycl::half, VL> v = acc.template select<VL, 1>((a * CPW + b) * VL);
        sums.template select<1, 1>(b) = pairwise_halves<VL>(v);
      }
      simd<T, CPW> out = sums;
      T* dst = static_cast<T*>(args.output) + static_cast<int64_t>(row) * output_size + col0;
      if constexpr (sizeof(T) * CPW % 16 == 0) {
        esimd::block_store<T, CPW>(dst, out);
      } else {
        // Four halves: 8 bytes at a multiple of 8 only.
        esimd::block_store<T, CPW>(dst, out, esimd::element_aligned);
      }
    }
  }
};

}  // namespace kernels
