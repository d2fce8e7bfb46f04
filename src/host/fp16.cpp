// Host implementations of the fp16 kernels. A half value lives in a float lane between
// operations (see half.h); every product and every sum is rounded to half once, in the kernel's
// order. The per-lane chains of the kernels are independent of one another, so several of them
// (rows, feature octets, slices or work-items) advance together to hide the latency of a
// multiply-round-add-round step.
#include "host/fp16.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "host/half.h"

namespace host {
namespace {

// One half operation on four lanes (the lane folds of the 11008 kernel).
inline __m128 round_half4(__m128 x) {
  return _mm_cvtph_ps(_mm_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline __m128 half_add4(__m128 a, __m128 b) { return round_half4(_mm_add_ps(a, b)); }

// The activation rows as half values in floats, in a buffer of the calling thread that grows to
// the largest call it has served (so repeated calls do not fault in fresh pages).
const float* stage_activations(const void* input, int64_t rows, int64_t width) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local int64_t capacity = 0;
  const int64_t n = rows * width;
  if (n > capacity) {
    buffer.reset(new float[static_cast<size_t>(n)]);
    capacity = n;
  }
  float* dst = buffer.get();
  const sycl::half* src = static_cast<const sycl::half*>(input);
  if (n <= (int64_t{1} << 16)) {
    activations_to_floats(src, n, dst);
  } else {
    parallel_for(rows, [&](int64_t r) {
      activations_to_floats(src + r * width, width, dst + r * width);
    });
  }
  return dst;
}

// ---------------------------------------------------------------------------------------------
// Width 4096. Work-item l of a tile's work-group sums, per row and feature, the 64 products of
// input features 64l .. 64l + 63 in ascending order from +0 (the slice sum p(l)); the slice sums
// of a row then add up as E1 = p(0) + p(2) + ... + p(30), O1 over the odd l below 32, E2 and O2
// over l from 32 on, and the result is (E1 + O1) + (E2 + O2). Here a row's 16 features are two
// octets of lanes, and the four running sums E1, O1, E2, O2 take each p(l) as it is done.

constexpr int64_t kWidth4096 = 4096;
constexpr int kRowBlock4096 = 16;  // rows of one work item

// Slice sums p(l0) .. p(l0 + L - 1) of R rows (x[r]: the row's 4096 activations), both octets.
template <int R, int L>
inline void slice_sums(const uint16_t* tile, const float* const* x, int l0,
                       __m256 (&p)[L][R][2]) {
#pragma GCC unroll 16
  for (int li = 0; li < L; ++li) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) p[li][r][0] = p[li][r][1] = _mm256_setzero_ps();
  }
  for (int j = 0; j < 64; ++j) {
#pragma GCC unroll 16
    for (int li = 0; li < L; ++li) {
      const int k = 64 * (l0 + li) + j;
      const __m256 w0 = load_halves(tile + 16 * k);
      const __m256 w1 = load_halves(tile + 16 * k + 8);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m256 xv = _mm256_broadcast_ss(x[r] + k);
        p[li][r][0] = half_add(p[li][r][0], half_mul(w0, xv));
        p[li][r][1] = half_add(p[li][r][1], half_mul(w1, xv));
      }
    }
  }
}

// Rows row0 .. row0 + R - 1 of tile t: all 64 slices, L at a time, folded into the running sums.
template <int R, int L>
inline void tile_rows(const uint16_t* tile, const float* xf, int64_t row0, uint16_t* out,
                      int64_t row_stride, int64_t t) {
  static_assert(64 % L == 0);
  const float* x[R];
  for (int r = 0; r < R; ++r) x[r] = xf + (row0 + r) * kWidth4096;
  __m256 sums[R][4][2];  // E1, O1, E2, O2 per row and octet
  for (int l0 = 0; l0 < 64; l0 += L) {
    __m256 p[L][R][2];
    slice_sums<R, L>(tile, x, l0, p);
    for (int li = 0; li < L; ++li) {
      const int l = l0 + li;
      const int s = 2 * (l >= 32) + (l & 1);
      const bool first = l == 0 || l == 1 || l == 32 || l == 33;
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < 2; ++o) {
          sums[r][s][o] = first ? p[li][r][o] : half_add(sums[r][s][o], p[li][r][o]);
        }
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    uint16_t* dst = out + (row0 + r) * row_stride + 16 * t;
    for (int o = 0; o < 2; ++o) {
      const __m256 first = half_add(sums[r][0][o], sums[r][1][o]);
      const __m256 second = half_add(sums[r][2][o], sums[r][3][o]);
      const __m256 result = _mm256_add_ps(first, second);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * o),
                       _mm256_cvtps_ph(result, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
  }
}

// Rows [row0, row1) of tile t: four at a time, the last one to three with more slices at once
// so that eight chains stay in flight.
void tile_block(const uint16_t* tile, const float* xf, int64_t row0, int64_t row1,
                uint16_t* out, int64_t row_stride, int64_t t) {
  int64_t r = row0;
  for (; r + 4 <= row1; r += 4) tile_rows<4, 1>(tile, xf, r, out, row_stride, t);
  switch (row1 - r) {
    case 3: tile_rows<3, 1>(tile, xf, r, out, row_stride, t); break;
    case 2: tile_rows<2, 2>(tile, xf, r, out, row_stride, t); break;
    case 1: tile_rows<1, 4>(tile, xf, r, out, row_stride, t); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Width 11008. Work-item k (0 .. 10) of a feature owns the chunks k + 11 i of 128 columns (8 of
// them for k < 9, 7 for k = 9 and 10); its lane j adds, from +0, the products of columns
// 128 (k + 11 i) + 16 q + j in ascending i, then q. Its 16 lanes fold by halving into x_k, and
// with x_11 = +0 the result is [((x0 + x4) + x8) + ((x2 + x6) + x10)] +
// [((x1 + x5) + x9) + ((x3 + x7) + x11)]. Here a work-item's 16 lanes are two octets.

constexpr int64_t kWidth11008 = 11008;
constexpr int kChunks = 86;      // chunks of 128 columns in a row
constexpr int kWorkItems = 11;   // along dimension 0 of a work-group

// Lane sums of work-items k0 .. k0 + C - 1 of weight row w for R rows (x[r]: the row's 11008
// activations), both octets.
template <int R, int C>
inline void lane_sums(const uint16_t* w, const float* const* x, int k0, __m256 (&acc)[C][R][2]) {
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[c][r][0] = acc[c][r][1] = _mm256_setzero_ps();
  }
  for (int i = 0; i < 8; ++i) {
    for (int q = 0; q < 8; ++q) {
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) {
        const int chunk = k0 + c + kWorkItems * i;
        if (chunk >= kChunks) continue;  // step 7 of work-items 9 and 10
        const int col = 128 * chunk + 16 * q;
        const __m256 w0 = load_halves(w + col);
        const __m256 w1 = load_halves(w + col + 8);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          acc[c][r][0] = half_add(acc[c][r][0], half_mul(w0, _mm256_loadu_ps(x[r] + col)));
          acc[c][r][1] = half_add(acc[c][r][1], half_mul(w1, _mm256_loadu_ps(x[r] + col + 8)));
        }
      }
    }
  }
}

// The 16 lanes (octets lo, hi) folded by halving: 0-7 + 8-15, 0-3 + 4-7, 0-1 + 2-3, 0 + 1.
inline float fold16(__m256 lo, __m256 hi) {
  const __m256 s8 = half_add(lo, hi);
  const __m128 s4 = half_add4(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = half_add4(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = half_add4(s2, _mm_movehdup_ps(s2));
  return _mm_cvtss_f32(s1);
}

// Work-items k0 .. k0 + C - 1 of weight row w for rows row0 .. row0 + R - 1: xk[r][k].
template <int R, int C>
inline void work_items(const uint16_t* w, const float* xf, int64_t row0, int k0,
                       float (*xk)[kWorkItems + 1]) {
  const float* x[R];
  for (int r = 0; r < R; ++r) x[r] = xf + (row0 + r) * kWidth11008;
  __m256 acc[C][R][2];
  lane_sums<R, C>(w, x, k0, acc);
  for (int c = 0; c < C; ++c) {
    for (int r = 0; r < R; ++r) xk[row0 + r][k0 + c] = fold16(acc[c][r][0], acc[c][r][1]);
  }
}

// All 11 work-items of weight row w for rows row0 .. row0 + R - 1, C at a time.
template <int R, int C>
inline void row_items(const uint16_t* w, const float* xf, int64_t row0,
                      float (*xk)[kWorkItems + 1]) {
  int k = 0;
  for (; k + C <= kWorkItems; k += C) work_items<R, C>(w, xf, row0, k, xk);
  if constexpr (C > 1) {
    constexpr int rest = kWorkItems % C;
    if constexpr (rest > 0) work_items<R, rest>(w, xf, row0, k, xk);
  }
}

// One output feature (weight row w) for every row: result halves at out, row_stride apart.
void feature_11008(const uint16_t* w, const float* xf, int64_t rows, uint16_t* out,
                   int64_t row_stride) {
  constexpr int kMaxRows = 64;
  float xk[kMaxRows][kWorkItems + 1];
  for (int64_t r0 = 0; r0 < rows; r0 += kMaxRows) {
    const int64_t n = std::min<int64_t>(kMaxRows, rows - r0);
    const float* x = xf + r0 * kWidth11008;
    int64_t r = 0;
    for (; r + 4 <= n; r += 4) row_items<4, 1>(w, x, r, xk);
    switch (n - r) {
      case 3: row_items<3, 1>(w, x, r, xk); break;
      case 2: row_items<2, 2>(w, x, r, xk); break;
      case 1: row_items<1, 4>(w, x, r, xk); break;
      default: break;
    }
    for (int64_t j = 0; j < n; ++j) {
      float* v = xk[j];
      v[kWorkItems] = 0.0f;
      float y[4];
      for (int s = 0; s < 4; ++s) y[s] = round_half(round_half(v[s] + v[s + 4]) + v[s + 8]);
      const float result = round_half(round_half(y[0] + y[2]) + round_half(y[1] + y[3]));
      out[(r0 + j) * row_stride] = float_to_half(result);
    }
  }
}

}  // namespace

void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,
                  int64_t tiles, int64_t row_stride) {
  if (batch_size <= 0 || tiles <= 0) return;
  const float* xf = stage_activations(input, batch_size, kWidth4096);
  const uint16_t* w = static_cast<const uint16_t*>(weight);
  uint16_t* out = static_cast<uint16_t*>(output);
  const int64_t blocks = (batch_size + kRowBlock4096 - 1) / kRowBlock4096;
  parallel_for(tiles * blocks, [&](int64_t item) {
    const int64_t t = item / blocks;
    const int64_t row0 = (item % blocks) * kRowBlock4096;
    const int64_t row1 = std::min<int64_t>(batch_size, row0 + kRowBlock4096);
    tile_block(w + t * kWidth4096 * 16, xf, row0, row1, out, row_stride, t);
  });
}

void fp16_dim11008(const void* weight, const void* input, void* output, int64_t batch_size,
                   int64_t groups, int64_t row_stride) {
  if (batch_size <= 0 || groups <= 0) return;
  const float* xf = stage_activations(input, batch_size, kWidth11008);
  const uint16_t* w = static_cast<const uint16_t*>(weight);
  uint16_t* out = static_cast<uint16_t*>(output);
  parallel_for(groups, [&](int64_t g) {
    for (int64_t f = 4 * g; f < 4 * g + 4; ++f) {
      feature_11008(w + f * kWidth11008, xf, batch_size, out + f, row_stride);
    }
  });
}

}  // namespace host
