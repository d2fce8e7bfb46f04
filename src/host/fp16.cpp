// Host implementations of the fp16 kernels. A half value lives in a float lane between
// operations (see half.h); every product and every sum is rounded to half once, in the kernel's
// order. The per-lane chains of the kernels are independent of one another, so several of them
// (rows, feature octets, slices or work-items) advance together to hide the latency of a
// multiply-round-add-round step.
#include "host/fp16.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "host/half.h"
#include "host/platform.h"

namespace host::QUARVEL_ENGINE {
namespace {

// The activation rows as half values in floats, in a buffer of the calling thread.
const float* stage_activations(const void* input, int64_t rows, int64_t width) {
  const int64_t n = rows * width;
  float* dst = thread_buffer<3>(static_cast<size_t>(n));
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
  // The L slices are L * 2048 contiguous bytes of the tile; the next ones are fetched ahead.
  const char* ahead = reinterpret_cast<const char*>(tile + 1024 * (l0 + L));
  for (int j = 0; j < 64; ++j) {
    if (j % 2 == 0) {
#pragma GCC unroll 16
      for (int li = 0; li < L; ++li) _mm_prefetch(ahead + 2048 * li + 32 * j, _MM_HINT_T0);
    }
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
// [((x1 + x5) + x9) + ((x3 + x7) + x11)]. Here a work-item's 16 lanes are two octets, and the
// chunks are taken in memory order (chunk c belongs to work-item c % 11), so that weight rows
// stream; the lane sums of the 11 work-items wait in a small array between their chunks.

constexpr int64_t kWidth11008 = 11008;
constexpr int kChunks = 86;      // chunks of 128 columns in a row
constexpr int kWorkItems = 11;   // along dimension 0 of a work-group

// The 16 lanes (octets lo, hi) folded by halving: 0-7 + 8-15, 0-3 + 4-7, 0-1 + 2-3, 0 + 1.
inline float fold16(__m256 lo, __m256 hi) {
  const __m256 s8 = half_add(lo, hi);
  const __m128 s4 = half_add(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = half_add(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = half_add(s2, _mm_movehdup_ps(s2));
  return _mm_cvtss_f32(s1);
}

// The results of F consecutive features (weight rows from w) for R consecutive rows (activations
// from x): half bits to out + r * row_stride + f.
template <int R, int F>
void features_11008(const uint16_t* w, const float* x, uint16_t* out, int64_t row_stride) {
  __m256 lanes[kWorkItems][F][R][2];
  for (int c = 0; c < kChunks; ++c) {
    const int k = c % kWorkItems;
    __m256 acc[F][R][2];
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < 2; ++o) {
          acc[f][r][o] = c < kWorkItems ? _mm256_setzero_ps() : lanes[k][f][r][o];
        }
      }
    }
    for (int q = 0; q < 8; ++q) {
      const int64_t col = 128 * c + 16 * q;
      if (q % 2 == 0) {
        // The weight rows stream: chunk c + 8 is fetched ahead.
#pragma GCC unroll 16
        for (int f = 0; f < F; ++f) {
          _mm_prefetch(reinterpret_cast<const char*>(w + f * kWidth11008 + col + 1024),
                       _MM_HINT_T0);
        }
      }
      __m256 xv[R][2];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        xv[r][0] = _mm256_loadu_ps(x + r * kWidth11008 + col);
        xv[r][1] = _mm256_loadu_ps(x + r * kWidth11008 + col + 8);
      }
#pragma GCC unroll 16
      for (int f = 0; f < F; ++f) {
        const __m256 w0 = load_halves(w + f * kWidth11008 + col);
        const __m256 w1 = load_halves(w + f * kWidth11008 + col + 8);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          acc[f][r][0] = half_add(acc[f][r][0], half_mul(w0, xv[r][0]));
          acc[f][r][1] = half_add(acc[f][r][1], half_mul(w1, xv[r][1]));
        }
      }
    }
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < 2; ++o) lanes[k][f][r][o] = acc[f][r][o];
      }
    }
  }
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      float v[kWorkItems + 1];
      for (int k = 0; k < kWorkItems; ++k) v[k] = fold16(lanes[k][f][r][0], lanes[k][f][r][1]);
      v[kWorkItems] = 0.0f;
      float y[4];
      for (int s = 0; s < 4; ++s) y[s] = round_half(round_half(v[s] + v[s + 4]) + v[s + 8]);
      const float result = round_half(round_half(y[0] + y[2]) + round_half(y[1] + y[3]));
      out[r * row_stride + f] = float_to_half(result);
    }
  }
}

// The four features of work-group g (weight rows from w, results to out + r * row_stride) for
// `rows` rows: four rows at a time, one to three more with more features at once so that eight
// chains stay in flight.
void group_11008(const uint16_t* w, const float* xf, int64_t rows, uint16_t* out,
                 int64_t row_stride) {
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    for (int f = 0; f < 4; ++f) {
      features_11008<4, 1>(w + f * kWidth11008, xf + r * kWidth11008, out + r * row_stride + f,
                           row_stride);
    }
  }
  const float* x = xf + r * kWidth11008;
  uint16_t* o = out + r * row_stride;
  switch (rows - r) {
    case 3:
      for (int f = 0; f < 4; ++f) features_11008<3, 1>(w + f * kWidth11008, x, o + f, row_stride);
      break;
    case 2:
      for (int f = 0; f < 4; f += 2) {
        features_11008<2, 2>(w + f * kWidth11008, x, o + f, row_stride);
      }
      break;
    case 1: features_11008<1, 4>(w, x, o, row_stride); break;
    default: break;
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
    group_11008(w + 4 * g * kWidth11008, xf, batch_size, out + 4 * g, row_stride);
  });
}

}  // namespace host::QUARVEL_ENGINE
