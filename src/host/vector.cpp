// Host implementations of the vector kernels' two forms (see vector.h), and their instances for
// the decoders of fp4, fp6, q8_0, q4_k and q6_k. The exact-row form runs the lane-strided
// engine (host/strided.h) with 64 lanes.
//
// Half values live in float lanes; every half multiply and add is a float operation and one
// rounding to half (half.h). In the generic form activations are converted once per call,
// weight rows are decoded a step at a time into a small buffer that every activation row's
// chains then read, and independent chains are interleaved so that the rounding latency is
// hidden. Each thread takes its tasks in ascending order from a contiguous range of them
// (parallel_ranges), so that it reads the weight rows one after another.
#include "host/vector.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include <sycl/sycl.hpp>

#include "host/formats/fp4.h"
#include "host/formats/fp6.h"
#include "host/formats/q4_k.h"
#include "host/formats/q6_k.h"
#include "host/formats/q8_0.h"
#include "host/half.h"
#include "host/strided.h"

namespace host {
namespace {

constexpr int STEP = 256;   // weights per step of the generic form
constexpr int LANES = 64;   // lanes per row of the exact-row form (host/strided.h)

struct free_deleter {
  void operator()(float* p) const { std::free(p); }
};
using float_buffer = std::unique_ptr<float[], free_deleter>;

// `rows` activation rows of T, in_features apart, as half-rounded floats: the first `width`
// values of each row, rows `width` apart in a 64-byte aligned buffer.
template <class T>
float_buffer half_activations(const T* input, int64_t rows, int64_t in_features, int64_t width) {
  const size_t bytes = (static_cast<size_t>(rows * width) * sizeof(float) + 63) / 64 * 64;
  float_buffer x(static_cast<float*>(std::aligned_alloc(64, std::max<size_t>(bytes, 64))));
  if (!x) throw std::bad_alloc();
  float* dst = x.get();
  parallel_for(rows, [&](int64_t b) {
    activations_to_floats(input + b * in_features, width, dst + b * width);
  });
  return x;
}

// Node M of level L of one chain's step: level 0 are the 32 vectors of products x * w, node M
// of level L the sum of nodes M and M + (32 >> L) of level L - 1 (lower half plus upper half).
// Level 5 holds the 8 partial sums of the 256 products after five rounds of halving.
template <int L, int M>
[[gnu::always_inline]] inline __m256 tree(const float* x, const float* w) {
  if constexpr (L == 0) {
    return half_mul(_mm256_load_ps(x + 8 * M), _mm256_load_ps(w + 8 * M));
  } else {
    return half_add(tree<L - 1, M>(x, w), tree<L - 1, M + (32 >> L)>(x, w));
  }
}

// The last three rounds of halving (8 values to 1) of eight chains at once: e[c] holds chain
// c's 8 partial sums; lane l of the result is the step sum of chain chain_of_lane[l].
constexpr int chain_of_lane[8] = {0, 2, 4, 6, 1, 3, 5, 7};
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
int generic_rows_at_once(int64_t rows) {
  return rows >= 8 ? 4 : static_cast<int>((7 + rows) / rows);
}
constexpr int MAX_ROWS_AT_ONCE = 8;
constexpr int MAX_GROUPS = 4 * 64 / 8;  // chain groups of 8 for 4 weight rows of 64 rows
constexpr int64_t AHEAD = 2;            // steps between a weight row's prefetch and its decode

// Decoders that can ask for a block range's bytes ahead of its decode (host/decoder.h).
template <class D>
concept prefetching = requires(const D& d, int64_t n, int64_t b, int count) {
  d.prefetch(n, b, count);
};

// Weight rows first .. first + R - 1 (those below out_features) of the generic form. Chain c
// is activation row c / R against weight row first + c % R; chains go in groups of 8.
template <class D, class T>
void generic_task(const D& decoder, const float* x, int64_t rows, int64_t width, int R,
                  int64_t first, T* output, int64_t out_features) {
  constexpr int PER_STEP = STEP / D::block_weights;
  static_assert(PER_STEP * D::block_weights == STEP, "blocks divide a step");
  const int64_t steps = width / STEP;
  const int64_t chains = R * rows;
  const int64_t groups = (chains + 7) / 8;
  alignas(32) float w[MAX_ROWS_AT_ONCE][STEP];
  int64_t row[MAX_ROWS_AT_ONCE];
  for (int r = 0; r < R; ++r) row[r] = std::min(first + r, out_features - 1);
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
        e[i] = c < chains ? tree<5, 0>(xs + (c / R) * width, w[c % R]) : _mm256_setzero_ps();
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
      if (c < chains && n < out_features) store_result(output + (c / R) * out_features + n, v[l]);
    }
  }
}

}  // namespace

template <class D, class T>
void vector_generic(const D& decoder, const T* input, T* output, int64_t rows,
                    int64_t in_features, int64_t out_features) {
  if (rows <= 0 || out_features <= 0) return;
  const int64_t width = in_features / STEP * STEP;
  float_buffer x = half_activations(input, rows, in_features, width);
  const int R = generic_rows_at_once(rows);
  parallel_ranges((out_features + R - 1) / R, [&](int64_t task) {
    generic_task(decoder, x.get(), rows, width, R, task * R, output, out_features);
  });
}

// The exact-row form is the lane-strided order with 64 lanes.
template <class D, class T>
void vector_exact_rows(const D& decoder, const T* input, T* output, int64_t rows,
                       int64_t in_features, int64_t out_features) {
  strided_forward<LANES>(decoder, input, rows, in_features, output, out_features);
}

#define QUARVEL_HOST_VECTOR_GENERIC(D)                                                   \
  template void vector_generic<D, float>(const D&, const float*, float*, int64_t, int64_t, \
                                         int64_t);                                       \
  template void vector_generic<D, sycl::half>(const D&, const sycl::half*, sycl::half*,   \
                                              int64_t, int64_t, int64_t);
#define QUARVEL_HOST_VECTOR_EXACT_ROWS(D)                                                   \
  template void vector_exact_rows<D, float>(const D&, const float*, float*, int64_t, int64_t, \
                                            int64_t);                                       \
  template void vector_exact_rows<D, sycl::half>(const D&, const sycl::half*, sycl::half*,   \
                                                 int64_t, int64_t, int64_t);

QUARVEL_HOST_VECTOR_GENERIC(fp4_decoder)
QUARVEL_HOST_VECTOR_GENERIC(fp6_decoder)
QUARVEL_HOST_VECTOR_GENERIC(q8_0_decoder)
QUARVEL_HOST_VECTOR_GENERIC(q4_k_decoder)
QUARVEL_HOST_VECTOR_GENERIC(q6_k_decoder)
QUARVEL_HOST_VECTOR_EXACT_ROWS(fp4_decoder)
QUARVEL_HOST_VECTOR_EXACT_ROWS(fp6_decoder)
QUARVEL_HOST_VECTOR_EXACT_ROWS(q8_0_decoder)

}  // namespace host
