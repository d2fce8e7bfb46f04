// Host implementations of the vector kernels' two forms, for any weight decoder D (the host
// decoder concept, host/decoders/decoder.h: D::block_weights weights per decode(n, b, out) call, 64
// or 256) and activation type T (float or sycl::half). Both read `input_size` activation rows of
// in_features values (in_features a multiple of 256) and write output[b * output_size + n] for
// every activation row b and weight row n, the bits the ESIMD kernels store. Instantiated by the
// launches of the vector-kernel formats (host/launch.h).
//
// Half values live in float lanes; every half multiply and add is a float operation and one
// rounding to half (half.h). In the generic form activations are converted once per call,
// weight rows are decoded a step at a time into a small buffer that every activation row's
// chains then read, and independent chains are interleaved so that the rounding latency is
// hidden. Each thread takes its tasks in ascending order from a contiguous range of them
// (parallel_ranges), so that it reads the weight rows one after another.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "host/engine/half.h"
#include "host/platform.h"
#include "host/ranges.h"
#include "host/engine/strided.h"

QUARVEL_ENGINE_BEGIN
namespace vector_detail {

inline constexpr int STEP = 256;  // weights per step of the generic form
inline constexpr int LANES = 64;  // lanes per row of the exact-row form (host/strided.h)

// `rows` activation rows of T, in_features apart, as half-rounded floats: the first `width`
// values of each row, rows `width` apart in a buffer of the calling thread, kept between calls
// (a buffer allocated per call would be fresh pages, faulted in and cleared on every call).
template <class T>
const float* half_activations(const T* input, int64_t rows, int64_t in_features, int64_t width) {
  float* dst = thread_buffer<2>(static_cast<size_t>(rows * width));
  if (rows * width <= (int64_t{1} << 16)) {
    for (int64_t b = 0; b < rows; ++b) {
      activations_to_floats(input + b * in_features, width, dst + b * width);
    }
  } else {
    parallel_for(rows, [&](int64_t b) {
      activations_to_floats(input + b * in_features, width, dst + b * width);
    });
  }
  return dst;
}

// Node M of level L of one chain's step: level 0 are the STEP / kLanes vectors of products
// x * w, node M of level L the sum of nodes M and M + (STEP / kLanes >> L) of level L - 1 (lower
// half plus upper half). The last level holds the kLanes partial sums of the 256 products.
inline constexpr int VECTORS = STEP / kLanes;
inline constexpr int TREE_LEVELS = kLanes == 16 ? 4 : 5;
static_assert(VECTORS >> TREE_LEVELS == 1, "the last level is one vector");
template <int L, int M>
[[gnu::always_inline]] inline vfloat tree(const float* x, const float* w) {
  if constexpr (L == 0) {
    return half_mul(vload(x + kLanes * M), vload(w + kLanes * M));
  } else {
    return half_add(tree<L - 1, M>(x, w), tree<L - 1, M + (VECTORS >> L)>(x, w));
  }
}

// The 8 partial sums of the 256 products after five rounds of halving.
[[gnu::always_inline]] inline __m256 step_sums(const float* x, const float* w) {
  const vfloat t = tree<TREE_LEVELS, 0>(x, w);
#if defined(QUARVEL_ENGINE_AVX512)
  return half_add(_mm512_castps512_ps256(t), _mm512_extractf32x8_ps(t, 1));
#else
  return t;
#endif
}

// The last three rounds of halving (8 values to 1) of eight chains at once: e[c] holds chain
// c's 8 partial sums; lane l of the result is the step sum of chain chain_of_lane[l].
inline constexpr int chain_of_lane[8] = {0, 2, 4, 6, 1, 3, 5, 7};
inline __m256 last_levels(const __m256* e) {
  __m256 f[4];
  for (int c = 0; c < 4; ++c) {
    f[c] = half_add(_mm256_permute2f128_ps(e[2 * c], e[2 * c + 1], 0x20),
                    _mm256_permute2f128_ps(e[2 * c], e[2 * c + 1], 0x31));
  }
  const __m256 g0 = half_add(_mm256_shuffle_ps(f[0], f[1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(f[0], f[1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m256 g1 = half_add(_mm256_shuffle_ps(f[2], f[3], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(f[2], f[3], _MM_SHUFFLE(3, 2, 3, 2)));
  return half_add(_mm256_shuffle_ps(g0, g1, _MM_SHUFFLE(2, 0, 2, 0)),
                  _mm256_shuffle_ps(g0, g1, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Weight rows a task of the generic form decodes together: below 8 activation rows enough of
// them for 8 chains; from 8 rows on 4, which share every activation slice they read.
inline int generic_rows_at_once(int64_t rows) {
  return rows >= 8 ? 4 : static_cast<int>((7 + rows) / rows);
}
inline constexpr int MAX_ROWS_AT_ONCE = 8;
inline constexpr int MAX_GROUPS = 4 * 64 / 8;  // chain groups of 8 for 4 weight rows of 64 rows
// Steps between a weight row's prefetch and its decode.
inline constexpr int64_t AHEAD = 2;

// Decoders that can ask for a block range's bytes ahead of its decode (host/decoders/decoder.h).
template <class D>
concept prefetching = requires(const D& d, int64_t n, int64_t b, int count) {
  d.prefetch(n, b, count);
};

// Weight rows first .. first + R - 1 (those below output_size) of the generic form. Chain c
// is activation row c / R against weight row first + c % R; chains go in groups of 8.
template <class D, class T>
void generic_task(const D& decoder, const float* x, int64_t rows, int64_t width, int R,
                  int64_t first, T* output, int64_t output_size) {
  constexpr int PER_STEP = STEP / D::block_weights;
  static_assert(PER_STEP * D::block_weights == STEP, "blocks divide a step");
  const int64_t steps = width / STEP;
  const int64_t chains = R * rows;
  const int64_t groups = (chains + 7) / 8;
  alignas(64) float w[MAX_ROWS_AT_ONCE][STEP];
  int64_t row[MAX_ROWS_AT_ONCE];
  for (int r = 0; r < R; ++r) row[r] = std::min(first + r, output_size - 1);
  __m256 acc[MAX_GROUPS];
  for (int64_t g = 0; g < groups; ++g) acc[g] = _mm256_setzero_ps();

  // Decoders that can prefetch ask for each weight row's bytes AHEAD steps before their decode:
  // the rows of a task are separate streams, too many for the hardware prefetcher to follow.
  constexpr bool can_prefetch = prefetching<D>;
  if constexpr (can_prefetch) {
    const int ahead = static_cast<int>(std::min(AHEAD, steps));
    for (int r = 0; r < R && ahead > 0; ++r) decoder.prefetch(row[r], 0, ahead * PER_STEP);
  }
  for (int64_t s = 0; s < steps; ++s) {
    if constexpr (can_prefetch) {
      if (s + AHEAD < steps) {
        for (int r = 0; r < R; ++r) decoder.prefetch(row[r], (s + AHEAD) * PER_STEP, PER_STEP);
      }
    }
    for (int r = 0; r < R; ++r) {
      for (int j = 0; j < PER_STEP; ++j) {
        decoder.decode(row[r], s * PER_STEP + j, w[r] + j * D::block_weights);
      }
    }
    const float* xs = x + s * STEP;
    for (int64_t g = 0; g < groups; ++g) {
      __m256 e[8];
      for (int i = 0; i < 8; ++i) {
        const int64_t c = 8 * g + i;
        e[i] = c < chains ? step_sums(xs + (c / R) * width, w[c % R]) : _mm256_setzero_ps();
      }
      acc[g] = half_add(acc[g], last_levels(e));
    }
  }

  for (int64_t g = 0; g < groups; ++g) {
    alignas(32) float v[8];
    _mm256_store_ps(v, acc[g]);
    for (int l = 0; l < 8; ++l) {
      const int64_t c = 8 * g + chain_of_lane[l];
      const int64_t n = first + c % R;
      if (c < chains && n < output_size) store_result(output + (c / R) * output_size + n, v[l]);
    }
  }
}

}  // namespace vector_detail

// The generic form: per step of 256 weights, each activation row's 256 half products are
// summed by pairwise halves (lower half plus upper half, eight times, every add rounded) and
// the step sum is added to the (activation row, weight row) accumulator, which starts at +0.
template <class D, class T>
void vector_generic(const D& decoder, const T* input, T* output, int64_t input_size,
                    int64_t in_features, int64_t output_size) {
  using namespace vector_detail;
  if (input_size <= 0 || output_size <= 0) return;
  const int64_t width = in_features / STEP * STEP;
  const float* x = half_activations(input, input_size, in_features, width);
  const int R = generic_rows_at_once(input_size);
  parallel_ranges((output_size + R - 1) / R, [&](int64_t task) {
    generic_task(decoder, x, input_size, width, R, task * R, output, output_size);
  });
}

// The exact-row form (1 to 8 rows, decoders of 64-weight blocks): 64 lanes per (activation
// row, weight row), lane k taking the half products of columns k (mod 64) in ascending order
// with one half add each, then pairwise halves over the 64 lanes: the lane-strided order
// (host/strided.h) with 64 lanes.
template <class D, class T>
void vector_exact_rows(const D& decoder, const T* input, T* output, int64_t input_size,
                       int64_t in_features, int64_t output_size) {
  strided_forward<vector_detail::LANES>(decoder, input, input_size, in_features, output,
                                        output_size);
}

QUARVEL_ENGINE_END
