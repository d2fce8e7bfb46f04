// The tiled batch kernels of the new path (9 to 64 activation rows): the weight-slice decodes of
// the five formats, the kernel template vec_batch_kernel<T, VL, KS, VS, WN, WM, QTYPE> and its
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

#include "host/formats/fp8_e4m3.h"
#include "host/formats/fp8_e5m2.h"
#include "host/formats/q4_0.h"
#include "host/formats/q4_0_woq.h"
#include "host/formats/q4_1.h"
#include "host/strided.h"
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

// q4_0 (split nibble order) and q4_0_woq (interleaved): 32 code bytes and one half scale d per
// 64-weight block; code q stands for half(q - 8) * d, rounded once.
template <bool INTERLEAVED>
struct q4_0_slice {
  static constexpr int code_bytes = 32;
  static constexpr int scale_bytes = 2;

  static ESIMD_INLINE simd<sycl::half, 256> decode(const uint8_t* codes,
                                                  const uint8_t* scales) SYCL_ESIMD_FUNCTION {
    namespace esimd = sycl::ext::intel::esimd;
    simd<uint8_t, 128> c = load_codes<128>(codes);
    simd<sycl::half, 4> d = esimd::block_load<sycl::half, 4>(
        reinterpret_cast<const sycl::half*>(scales), esimd::element_aligned);
    simd<sycl::half, 256> w;
    for (int j = 0; j < 4; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<uint8_t, 32> lo = bytes & static_cast<uint8_t>(0x0F);
      simd<uint8_t, 32> hi = bytes >> static_cast<uint8_t>(4);
      simd<uint8_t, 64> q;
      if constexpr (INTERLEAVED) {
        q.template select<32, 2>(0) = lo;
        q.template select<32, 2>(1) = hi;
      } else {
        q.template select<32, 1>(0) = lo;
        q.template select<32, 1>(32) = hi;
      }
      simd<int32_t, 64> v = q;
      v = v - 8;
      simd<sycl::half, 64> h = v;
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};

// q4_1: 32 code bytes (split nibble order) and a (d, m) pair of halves per block; code q stands
// for half(q) * d + m, the product and the sum each rounded to half.
struct q4_1_slice {
  static constexpr int code_bytes = 32;
  static constexpr int scale_bytes = 4;

  static ESIMD_INLINE simd<sycl::half, 256> decode(const uint8_t* codes,
                                                  const uint8_t* scales) SYCL_ESIMD_FUNCTION {
    simd<uint8_t, 128> c = load_codes<128>(codes);
    simd<sycl::half, 8> dm = sycl::ext::intel::esimd::block_load<sycl::half, 8>(
        reinterpret_cast<const sycl::half*>(scales));
    simd<sycl::half, 256> w;
    for (int j = 0; j < 4; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<uint8_t, 64> q;
      q.template select<32, 1>(0) = simd<uint8_t, 32>(bytes & static_cast<uint8_t>(0x0F));
      q.template select<32, 1>(32) = simd<uint8_t, 32>(bytes >> static_cast<uint8_t>(4));
      simd<sycl::half, 64> h = q;
      simd<sycl::half, 64> prod = h * dm[2 * j];
      w.template select<64, 1>(64 * j) = prod + dm[2 * j + 1];
    }
    return w;
  }
};

// The 16-bit patterns (code << 8) | 0x80 of 256 fp8 codes: 0x80 in the even bytes, the codes in
// the odd bytes of a 512-byte vector.
ESIMD_INLINE simd<uint8_t, 512> fp8_patterns(const uint8_t* codes) SYCL_ESIMD_FUNCTION {
  simd<uint8_t, 512> bytes;
  bytes.template select<256, 2>(0) = static_cast<uint8_t>(0x80);
  bytes.template select<256, 2>(1) = load_codes<256>(codes);
  return bytes;
}

// fp8_e4m3: one byte per weight and a float32 scale per block. The pattern is shifted right by
// one as a signed 16-bit value and ANDed with 0xBFFF; the half it spells is multiplied by the
// block's scale converted to half, one rounding.
struct fp8_e4m3_slice {
  static constexpr int code_bytes = 64;
  static constexpr int scale_bytes = 4;

  static ESIMD_INLINE simd<sycl::half, 256> decode(const uint8_t* codes,
                                                  const uint8_t* scales) SYCL_ESIMD_FUNCTION {
    simd<uint8_t, 512> bytes = fp8_patterns(codes);
    simd<int16_t, 256> p = bytes.template bit_cast_view<int16_t>();
    simd<float, 4> sf =
        sycl::ext::intel::esimd::block_load<float, 4>(reinterpret_cast<const float*>(scales));
    simd<sycl::half, 4> scale = sf;
    simd<sycl::half, 256> w;
    for (int j = 0; j < 4; ++j) {
      simd<int16_t, 64> x = p.template select<64, 1>(64 * j);
      x = simd<int16_t, 64>(x >> 1);
      x = simd<int16_t, 64>(x & static_cast<int16_t>(0xBFFF));
      simd<sycl::half, 64> h = x.template bit_cast_view<sycl::half>();
      w.template select<64, 1>(64 * j) = h * scale[j];
    }
    return w;
  }
};

// fp8_e5m2: one byte per weight, no scale; the pattern itself is the half.
struct fp8_e5m2_slice {
  static constexpr int code_bytes = 64;
  static constexpr int scale_bytes = 0;

  static ESIMD_INLINE simd<sycl::half, 256> decode(const uint8_t* codes,
                                                  const uint8_t*) SYCL_ESIMD_FUNCTION {
    simd<uint8_t, 512> bytes = fp8_patterns(codes);
    return bytes.template bit_cast_view<sycl::half>();
  }
};

template <int QTYPE>
struct slice_of;
template <>
struct slice_of<2> {
  using type = q4_0_slice<false>;
};
template <>
struct slice_of<34> {
  using type = q4_0_slice<true>;
};
template <>
struct slice_of<3> {
  using type = q4_1_slice;
};
template <>
struct slice_of<15> {
  using type = fp8_e4m3_slice;
};
template <>
struct slice_of<19> {
  using type = fp8_e5m2_slice;
};

// The host decoder of each format, for the fast host mode.
template <int QTYPE>
struct host_decoder_of;
template <>
struct host_decoder_of<2> {
  using type = host::q4_0_decoder;
};
template <>
struct host_decoder_of<34> {
  using type = host::q4_0_woq_decoder;
};
template <>
struct host_decoder_of<3> {
  using type = host::q4_1_decoder;
};
template <>
struct host_decoder_of<15> {
  using type = host::fp8_e4m3_decoder;
};
template <>
struct host_decoder_of<19> {
  using type = host::fp8_e5m2_decoder;
};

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
  using slice = typename slice_of<QTYPE>::type;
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
  const uint8_t* code_row = weight + static_cast<int64_t>(frow) * nb * slice::code_bytes;
  const uint8_t* scale_row = scales + static_cast<int64_t>(frow) * nb * slice::scale_bytes;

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
        slice::decode(code_row + static_cast<int64_t>(s) * 4 * slice::code_bytes,
                      scale_row + static_cast<int64_t>(s) * 4 * slice::scale_bytes);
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
  using slice = typename tiled_detail::slice_of<QTYPE>::type;
  int nb = in_features / 64;
  int nsb = in_features / 256;
  assert(nb % BS == 0);
  assert(output_size % VS == 0);
  const uint8_t* scales = weight + static_cast<int64_t>(nb) * output_size * slice::code_bytes;
  sycl::range<2> global_range(static_cast<size_t>((input_size + VS - 1) / VS * WM),
                              static_cast<size_t>(output_size / VS * WN));
  sycl::range<2> local_range(WM, WN);
  auto kernel = [=](sycl::nd_item<2> it) SYCL_ESIMD_KERNEL {
    tiled_detail::tiled_kernel<T, VL, KS, VS, WN, WM, QTYPE>(it, input, in_features, weight, nb,
                                                             scales, nsb, input_size, output,
                                                             output_size);
  };
  // Fast host mode: the lane-strided host engine computes and stores the rows below input_size.
  auto host_body = [=] {
    using decoder = typename tiled_detail::host_decoder_of<QTYPE>::type;
    const T* x = static_cast<const T*>(input);
    T* y = static_cast<T*>(output);
    if constexpr (slice::scale_bytes == 0) {
      host::strided_forward<VL>(decoder(weight, in_features), x, input_size, in_features, y,
                                output_size);
    } else {
      host::strided_forward<VL>(decoder(weight, scales, in_features), x, input_size, in_features,
                                y, output_size);
    }
  };
  submit_kernel(device, "batch forward kernel", sycl::nd_range<2>(global_range, local_range),
                kernel, VS * 1024, host_body);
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
