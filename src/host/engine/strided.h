// The lane-strided accumulation order on the host, for every kernel family that follows it (the
// batch kernels, the tiled kernels, the exact-row vector kernels):
//
//   lane l of an activation row's VL-lane half accumulator starts at +0 and takes, in ascending
//   position, the half products x[k] * w[k] of the positions k = l (mod VL), a half multiply then
//   a half add each; the VL lanes are then summed by pairwise halves and the result is stored.
//
// The kernels' work-group geometry does not enter the result, so one engine serves them all:
// strided_forward<VL, T>(decoder, input, input_size, in_features, output, output_size)
// computes output[i * output_size + n] for every activation row i < input_size and weight row
// n < output_size and stores nothing else.
//
// The decoder (host/decoders/<format>.h) gives the weights of one block of one weight row as
// floats holding exact halves:
//   static constexpr int block_weights;
//   void decode(int64_t n, int64_t b, float* out) const;
//
// How it is fast: the activations are converted to half-valued floats once per call. A work
// item is a chunk of weight rows; per slab of SLAB positions it decodes the chunk's weights into
// a small buffer, then runs tiles of RT weight rows x IT activation rows over it, one lane group
// of the engine's kLanes lanes (8 or 16, host/simd.h) at a time, so the RT * IT chains of a tile
// are independent and in registers. The accumulators live in a per-thread buffer between slabs.
// Each thread takes its chunks in ascending order from a contiguous range of them
// (parallel_ranges), so that it reads the weight as one forward stream, which the hardware
// prefetcher follows ahead of the decode.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "host/engine/half.h"
#include "host/platform.h"
#include "host/ranges.h"

QUARVEL_ENGINE_BEGIN

namespace strided_detail {

// Runs the RT x IT chains of lane groups 0 .. VL/kLanes - 1 over `len` positions (a multiple of VL,
// starting at a position that is a multiple of VL). acc[(r * acc_stride) + i * VL + lane] is
// the accumulator lane of weight row r and activation row i; w + r * w_stride the weights of
// row r, x + i * x_stride the activations of row i, both at the slab's first position.
template <int VL, int RT, int IT>
inline void tile_steps(float* acc, int64_t acc_stride, const float* w, int64_t w_stride,
                       const float* x, int64_t x_stride, int len) {
  static_assert(VL % kLanes == 0, "whole lane groups");
  for (int g = 0; g < VL; g += kLanes) {
    vfloat a[RT][IT];
#pragma GCC unroll 16
    for (int r = 0; r < RT; ++r) {
#pragma GCC unroll 16
      for (int i = 0; i < IT; ++i) a[r][i] = vload(acc + r * acc_stride + i * VL + g);
    }
    for (int j = g; j < len; j += VL) {
#pragma GCC unroll 16
      for (int i = 0; i < IT; ++i) {
        const vfloat xv = vload(x + i * x_stride + j);
#pragma GCC unroll 16
        for (int r = 0; r < RT; ++r) {
          const vfloat product = half_mul(xv, vload(w + r * w_stride + j));
          a[r][i] = half_add(product, a[r][i]);
        }
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < RT; ++r) {
#pragma GCC unroll 16
      for (int i = 0; i < IT; ++i) vstore(acc + r * acc_stride + i * VL + g, a[r][i]);
    }
  }
}

// Tiles of IT activation rows from row i0 to `rows`; the last, narrower tile by its own
// instance so that its chains stay in registers too.
template <int VL, int RT, int IT>
inline void row_tiles(float* acc, int64_t acc_stride, const float* w, int64_t w_stride,
                      const float* x, int64_t x_stride, int64_t rows, int len) {
  int64_t i = 0;
  for (; i + IT <= rows; i += IT) {
    tile_steps<VL, RT, IT>(acc + i * VL, acc_stride, w, w_stride, x + i * x_stride, x_stride, len);
  }
  if constexpr (IT > 1) {
    if (i < rows) {
      row_tiles<VL, RT, IT - 1>(acc + i * VL, acc_stride, w, w_stride, x + i * x_stride, x_stride,
                                rows - i, len);
    }
  }
}

// Positions per decode pass: a multiple of the decoder's block and of every lane count.
template <class Decoder>
constexpr int slab_positions() {
  return Decoder::block_weights > 256 ? Decoder::block_weights : 256;
}

// The engine for one tile shape: chunks of RC weight rows (RC a multiple of RT).
template <int VL, int RT, int IT, int RC, class T, class Decoder>
void run(const Decoder& decoder, const float* xf, int64_t rows, int64_t in_features, T* output,
         int64_t output_size) {
  static_assert(RC % RT == 0, "a chunk holds whole tiles");
  constexpr int SLAB = slab_positions<Decoder>();
  constexpr int BW = Decoder::block_weights;
  static_assert(SLAB % BW == 0 && SLAB % VL == 0 && BW % 8 == 0, "slab geometry");
  const int64_t chunks = (output_size + RC - 1) / RC;
  const int64_t acc_stride = rows * VL;  // floats per weight row of the accumulator buffer
  parallel_ranges(chunks, [&](int64_t c) {
    float* acc = thread_buffer<0>(static_cast<size_t>(RC * acc_stride));
    float* w = thread_buffer<1>(static_cast<size_t>(RC) * SLAB);
    std::fill(acc, acc + RC * acc_stride, 0.0f);
    const int64_t n0 = c * RC;
    for (int64_t k0 = 0; k0 < in_features; k0 += SLAB) {
      const int len = static_cast<int>(std::min<int64_t>(SLAB, in_features - k0));
      for (int r = 0; r < RC; ++r) {
        // Rows past the last weight row decode the last one; their results are not stored.
        const int64_t n = std::min(n0 + r, output_size - 1);
        for (int p = 0; p < len; p += BW) decoder.decode(n, (k0 + p) / BW, w + r * SLAB + p);
      }
      for (int r = 0; r < RC; r += RT) {
        row_tiles<VL, RT, IT>(acc + r * acc_stride, acc_stride, w + r * SLAB, SLAB, xf + k0,
                              in_features, rows, len);
      }
    }
    const int64_t n_end = std::min<int64_t>(RC, output_size - n0);
    for (int64_t r = 0; r < n_end; ++r) {
      for (int64_t i = 0; i < rows; ++i) {
        const float sum = pairwise_halves(acc + r * acc_stride + i * VL, VL);
        store_result<T>(output + i * output_size + n0 + r, sum);
      }
    }
  });
}

}  // namespace strided_detail

// output[i * output_size + n] (i < input_size, n < output_size) = the lane-strided half dot
// product of activation row i (input + i * in_features, T float or sycl::half, rounded to half)
// with weight row n of `decoder`, VL lanes (16, 32 or 64). in_features is a multiple of the
// decoder's block_weights and of 64. Nothing else of `output` is written.
template <int VL, class T, class Decoder>
void strided_forward(const Decoder& decoder, const T* input, int64_t input_size,
                     int64_t in_features, T* output, int64_t output_size) {
  static_assert(VL == 16 || VL == 32 || VL == 64, "lane counts 16, 32 and 64");
  if (input_size <= 0 || output_size <= 0 || in_features <= 0) return;
  const int64_t total = input_size * in_features;
  float* xf = thread_buffer<2>(static_cast<size_t>(total));
  if (total <= (int64_t{1} << 16)) {
    activations_to_floats<T>(input, total, xf);
  } else {
    parallel_for(input_size, [&](int64_t i) {
      activations_to_floats<T>(input + i * in_features, in_features, xf + i * in_features);
    });
  }
  using namespace strided_detail;
  switch (input_size) {
    case 1:
      run<VL, 8, 1, 8>(decoder, xf, input_size, in_features, output, output_size);
      break;
    case 2:
      run<VL, 4, 2, 8>(decoder, xf, input_size, in_features, output, output_size);
      break;
    case 3:
      run<VL, 4, 3, 8>(decoder, xf, input_size, in_features, output, output_size);
      break;
    default:
      // Two tiles a chunk: the chunk's accumulators and weights stay in L1 (at 32 rows, 24
      // rows a chunk put 48 KiB of accumulators beside the slab) and the small work items
      // balance the threads at the end of the call.
      run<VL, 3, 4, 6>(decoder, xf, input_size, in_features, output, output_size);
      break;
  }
}

QUARVEL_ENGINE_END
