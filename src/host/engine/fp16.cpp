// Host implementations of the fp16 kernels. A half value lives in a float lane between
// operations (see half.h); every product and every sum is rounded to half once, in the kernel's
// order. The per-lane chains of the kernels are independent of one another, so several of them
// (rows, feature vectors, slices or work-items) advance together to hide the latency of a
// multiply-round-add-round step.
#include "host/fp16.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "host/engine/half.h"
#include "host/platform.h"

QUARVEL_ENGINE_BEGIN
namespace {

// A launch's buffers hold uint16_t (half bits), float or double elements (E; W for the weight,
// O for the output below). Wider elements are rounded to half as they are read, with the bits of
// the tensor conversion to half that would otherwise precede the kernel (load_as_halves), and
// the results are widened into the output as the conversion back would widen them.

// n elements at src (n a multiple of 8) as half values in floats.
template <class E>
void elements_to_halves(const E* src, int64_t n, float* dst) {
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) vstore(dst + i, vload_as_halves(src + i));
  for (; i < n; i += 8) _mm256_storeu_ps(dst + i, load_as_halves(src + i));
}

// 16 lanes of a kernel's work-item or tile: kParts vectors of the engine.
constexpr int kParts = 16 / kLanes;

// The activation rows as half values in floats, in a buffer of the calling thread.
template <class E>
const float* stage_activations(const void* input, int64_t rows, int64_t width) {
  const int64_t n = rows * width;
  float* dst = thread_buffer<3>(static_cast<size_t>(n));
  const E* src = static_cast<const E*>(input);
  if (n <= (int64_t{1} << 16)) {
    elements_to_halves(src, n, dst);
  } else {
    parallel_for(rows,
                 [&](int64_t r) { elements_to_halves(src + r * width, width, dst + r * width); });
  }
  return dst;
}

// n weights at src (n a multiple of 8) rounded to half once, into a buffer of the calling
// thread: what several passes over rows then read as the kernels' own halves, instead of
// rounding each weight again on every pass.
template <class W>
const uint16_t* stage_weights(const W* src, int64_t n) {
  uint16_t* dst = thread_halves(static_cast<size_t>(n));
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store_halves(dst + i, vload_as_halves(src + i));
  for (; i < n; i += 8) store_halves(dst + i, load_as_halves(src + i));
  return dst;
}

// Rows past which wider weights are staged: up to two passes (eight rows) that round them as
// they read them take about as long as one staging; from three passes on, staging is faster.
constexpr int64_t kStageRows = 8;

// Prefetches, for step j of a stream that takes `step` bytes a step from p on, the cache lines
// of that step: one line every 64 / step steps for steps under 64 bytes, else step / 64 lines.
template <int step>
inline void prefetch_step(const char* p, int j) {
  static_assert(step % 64 == 0 || 64 % step == 0);
  if constexpr (step < 64) {
    if (j % (64 / step) == 0) _mm_prefetch(p + step * j, _MM_HINT_T0);
  } else {
#pragma GCC unroll 4
    for (int b = 0; b < step; b += 64) _mm_prefetch(p + step * j + b, _MM_HINT_T0);
  }
}

// ---------------------------------------------------------------------------------------------
// Width 4096. Work-item l of a tile's work-group sums, per row and feature, the 64 products of
// input features 64l .. 64l + 63 in ascending order from +0 (the slice sum p(l)); the slice sums
// of a row then add up as E1 = p(0) + p(2) + ... + p(30), O1 over the odd l below 32, E2 and O2
// over l from 32 on, and the result is (E1 + O1) + (E2 + O2). Here a row's 16 features are the
// lanes of kParts vectors, and the four running sums E1, O1, E2, O2 take each p(l) as it is done.

constexpr int64_t kWidth4096 = 4096;
constexpr int kRowBlock4096 = 16;  // rows of one work item

// Slice sums p(l0) .. p(l0 + L - 1) of R rows (x[r]: the row's 4096 activations), all 16 lanes.
template <int R, int L, class W>
inline void slice_sums(const W* tile, const float* const* x, int l0, vfloat (&p)[L][R][kParts]) {
  constexpr int kSliceBytes = 1024 * sizeof(W);  // 64 input features of 16 weights each
#pragma GCC unroll 16
  for (int li = 0; li < L; ++li) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      for (int o = 0; o < kParts; ++o) p[li][r][o] = vzero();
    }
  }
  // The L slices lie one after another in the tile; the next L are fetched ahead.
  const char* ahead = reinterpret_cast<const char*>(tile + 1024 * (l0 + L));
  for (int j = 0; j < 64; ++j) {
#pragma GCC unroll 16
    for (int li = 0; li < L; ++li) prefetch_step<16 * sizeof(W)>(ahead + kSliceBytes * li, j);
#pragma GCC unroll 16
    for (int li = 0; li < L; ++li) {
      const int k = 64 * (l0 + li) + j;
      vfloat wv[kParts];
      for (int o = 0; o < kParts; ++o) wv[o] = vload_as_halves(tile + 16 * k + kLanes * o);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const vfloat xv = vset1(x[r][k]);
        for (int o = 0; o < kParts; ++o) p[li][r][o] = half_add(p[li][r][o], half_mul(wv[o], xv));
      }
    }
  }
}

// Rows row0 .. row0 + R - 1 of tile t: all 64 slices, L at a time, folded into the running sums.
template <int R, int L, class W, class O>
inline void tile_rows(const W* tile, const float* xf, int64_t row0, O* out, int64_t row_stride,
                      int64_t t) {
  static_assert(64 % L == 0);
  const float* x[R];
  for (int r = 0; r < R; ++r) x[r] = xf + (row0 + r) * kWidth4096;
  vfloat sums[R][4][kParts];  // E1, O1, E2, O2 per row and part
  for (int l0 = 0; l0 < 64; l0 += L) {
    vfloat p[L][R][kParts];
    slice_sums<R, L>(tile, x, l0, p);
    for (int li = 0; li < L; ++li) {
      const int l = l0 + li;
      const int s = 2 * (l >= 32) + (l & 1);
      const bool first = l == 0 || l == 1 || l == 32 || l == 33;
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < kParts; ++o) {
          sums[r][s][o] = first ? p[li][r][o] : half_add(sums[r][s][o], p[li][r][o]);
        }
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    O* dst = out + (row0 + r) * row_stride + 16 * t;
    for (int o = 0; o < kParts; ++o) {
      const vfloat first = half_add(sums[r][0][o], sums[r][1][o]);
      const vfloat second = half_add(sums[r][2][o], sums[r][3][o]);
      store_halves(dst + kLanes * o, half_add(first, second));
    }
  }
}

// Rows [row0, row1) of tile t: four at a time, the last one to three with more slices at once
// so that eight chains stay in flight. A tile of wider weights that more than two passes read is
// rounded to half first.
template <class W, class O>
void tile_block(const W* tile, const float* xf, int64_t row0, int64_t row1, O* out,
                int64_t row_stride, int64_t t) {
  if constexpr (!std::is_same_v<W, uint16_t>) {
    if (row1 - row0 > kStageRows) {
      tile_block(stage_weights(tile, kWidth4096 * 16), xf, row0, row1, out, row_stride, t);
      return;
    }
  }
  int64_t r = row0;
  for (; r + 4 <= row1; r += 4) tile_rows<4, 1>(tile, xf, r, out, row_stride, t);
  switch (row1 - r) {
    case 3:
      tile_rows<3, 1>(tile, xf, r, out, row_stride, t);
      break;
    case 2:
      tile_rows<2, 2>(tile, xf, r, out, row_stride, t);
      break;
    case 1:
      tile_rows<1, 4>(tile, xf, r, out, row_stride, t);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Width 11008. Work-item k (0 .. 10) of a feature owns the chunks k + 11 i of 128 columns (8 of
// them for k < 9, 7 for k = 9 and 10); its lane j adds, from +0, the products of columns
// 128 (k + 11 i) + 16 q + j in ascending i, then q. Its 16 lanes fold by halving into x_k, and
// with x_11 = +0 the result is [((x0 + x4) + x8) + ((x2 + x6) + x10)] +
// [((x1 + x5) + x9) + ((x3 + x7) + x11)]. Here a work-item's 16 lanes are kParts vectors, and the
// chunks are taken in memory order (chunk c belongs to work-item c % 11), so that weight rows
// stream; the lane sums of the 11 work-items wait in a small array between their chunks.

constexpr int64_t kWidth11008 = 11008;
constexpr int kChunks = 86;     // chunks of 128 columns in a row
constexpr int kWorkItems = 11;  // along dimension 0 of a work-group

// The 16 lanes folded by halving: 0-7 + 8-15, 0-3 + 4-7, 0-1 + 2-3, 0 + 1.
inline float fold16(const vfloat (&v)[kParts]) {
#if defined(QUARVEL_ENGINE_AVX512)
  const __m256 s8 = half_add(_mm512_castps512_ps256(v[0]), _mm512_extractf32x8_ps(v[0], 1));
#else
  const __m256 s8 = half_add(v[0], v[1]);
#endif
  const __m128 s4 = half_add(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = half_add(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = half_add(s2, _mm_movehdup_ps(s2));
  return _mm_cvtss_f32(s1);
}

// The results of F consecutive features (weight rows from w) for R consecutive rows (activations
// from x): to out + r * row_stride + f.
template <int R, int F, class W, class O>
void features_11008(const W* w, const float* x, O* out, int64_t row_stride) {
  vfloat lanes[kWorkItems][F][R][kParts];
  for (int c = 0; c < kChunks; ++c) {
    const int k = c % kWorkItems;
    vfloat acc[F][R][kParts];
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < kParts; ++o) {
          acc[f][r][o] = c < kWorkItems ? vzero() : lanes[k][f][r][o];
        }
      }
    }
    for (int q = 0; q < 8; ++q) {
      const int64_t col = 128 * c + 16 * q;
      // The weight rows stream: chunk c + 8 is fetched ahead.
#pragma GCC unroll 16
      for (int f = 0; f < F; ++f) {
        prefetch_step<16 * sizeof(W)>(
            reinterpret_cast<const char*>(w + f * kWidth11008 + 128 * c + 1024), q);
      }
      vfloat xv[R][kParts];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < kParts; ++o) xv[r][o] = vload(x + r * kWidth11008 + col + kLanes * o);
      }
#pragma GCC unroll 16
      for (int f = 0; f < F; ++f) {
        vfloat wv[kParts];
        for (int o = 0; o < kParts; ++o) {
          wv[o] = vload_as_halves(w + f * kWidth11008 + col + kLanes * o);
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          for (int o = 0; o < kParts; ++o) {
            acc[f][r][o] = half_add(acc[f][r][o], half_mul(wv[o], xv[r][o]));
          }
        }
      }
    }
#pragma GCC unroll 16
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        for (int o = 0; o < kParts; ++o) lanes[k][f][r][o] = acc[f][r][o];
      }
    }
  }
  for (int f = 0; f < F; ++f) {
    for (int r = 0; r < R; ++r) {
      float v[kWorkItems + 1];
      for (int k = 0; k < kWorkItems; ++k) v[k] = fold16(lanes[k][f][r]);
      v[kWorkItems] = 0.0f;
      float y[4];
      for (int s = 0; s < 4; ++s) y[s] = round_half(round_half(v[s] + v[s + 4]) + v[s + 8]);
      const float result = round_half(round_half(y[0] + y[2]) + round_half(y[1] + y[3]));
      store_half(out + r * row_stride + f, result);
    }
  }
}

// The four features of work-group g (weight rows from w, results to out + r * row_stride) for
// `rows` rows: four rows at a time, one to three more with more features at once so that eight
// chains stay in flight. Wider weights that more than two passes read are rounded to half first.
template <class W, class O>
void group_11008(const W* w, const float* xf, int64_t rows, O* out, int64_t row_stride) {
  if constexpr (!std::is_same_v<W, uint16_t>) {
    if (rows > kStageRows) {
      group_11008(stage_weights(w, 4 * kWidth11008), xf, rows, out, row_stride);
      return;
    }
  }
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    for (int f = 0; f < 4; ++f) {
      features_11008<4, 1>(w + f * kWidth11008, xf + r * kWidth11008, out + r * row_stride + f,
                           row_stride);
    }
  }
  const float* x = xf + r * kWidth11008;
  O* o = out + r * row_stride;
  switch (rows - r) {
    case 3:
      for (int f = 0; f < 4; ++f) features_11008<3, 1>(w + f * kWidth11008, x, o + f, row_stride);
      break;
    case 2:
      for (int f = 0; f < 4; f += 2) {
        features_11008<2, 2>(w + f * kWidth11008, x, o + f, row_stride);
      }
      break;
    case 1:
      features_11008<1, 4>(w, x, o, row_stride);
      break;
    default:
      break;
  }
}

template <class E>
void dim4096(const void* weight, const void* input, void* output, int64_t batch_size, int64_t tiles,
             int64_t row_stride) {
  const float* xf = stage_activations<E>(input, batch_size, kWidth4096);
  const E* w = static_cast<const E*>(weight);
  E* out = static_cast<E*>(output);
  const int64_t blocks = (batch_size + kRowBlock4096 - 1) / kRowBlock4096;
  parallel_for(tiles * blocks, [&](int64_t item) {
    const int64_t t = item / blocks;
    const int64_t row0 = (item % blocks) * kRowBlock4096;
    const int64_t row1 = std::min<int64_t>(batch_size, row0 + kRowBlock4096);
    tile_block(w + t * kWidth4096 * 16, xf, row0, row1, out, row_stride, t);
  });
}

template <class E>
void dim11008(const void* weight, const void* input, void* output, int64_t batch_size,
              int64_t groups, int64_t row_stride) {
  const float* xf = stage_activations<E>(input, batch_size, kWidth11008);
  const E* w = static_cast<const E*>(weight);
  E* out = static_cast<E*>(output);
  parallel_for(groups, [&](int64_t g) {
    group_11008(w + 4 * g * kWidth11008, xf, batch_size, out + 4 * g, row_stride);
  });
}

}  // namespace

void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,
                  int64_t tiles, int64_t row_stride, fp16_elements elements) {
  if (batch_size <= 0 || tiles <= 0) return;
  switch (elements) {
    case fp16_elements::half:
      return dim4096<uint16_t>(weight, input, output, batch_size, tiles, row_stride);
    case fp16_elements::float32:
      return dim4096<float>(weight, input, output, batch_size, tiles, row_stride);
    case fp16_elements::float64:
      return dim4096<double>(weight, input, output, batch_size, tiles, row_stride);
  }
}

void fp16_dim11008(const void* weight, const void* input, void* output, int64_t batch_size,
                   int64_t groups, int64_t row_stride, fp16_elements elements) {
  if (batch_size <= 0 || groups <= 0) return;
  switch (elements) {
    case fp16_elements::half:
      return dim11008<uint16_t>(weight, input, output, batch_size, groups, row_stride);
    case fp16_elements::float32:
      return dim11008<float>(weight, input, output, batch_size, groups, row_stride);
    case fp16_elements::float64:
      return dim11008<double>(weight, input, output, batch_size, groups, row_stride);
  }
}

QUARVEL_ENGINE_END
