// Half-precision helpers of the host implementations of the kernels, over the engine's vector
// (host/simd.h, where the half arithmetic itself is): activations as half values in floats,
// results stored as the kernels store them, the pairwise-halves reduction and the per-thread
// buffers. Host code only (never included by kernels); engine code, compiled once per engine.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include <sycl/sycl.hpp>

#include "host/buffers.h"
#include "host/simd.h"

namespace host::QUARVEL_ENGINE {

// Eight halves at p as floats.
inline __m256 load_halves(const void* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// n activations of type T (float or sycl::half) at src, as the kernels see them: rounded to
// half (float values round to nearest even), stored as floats. n is a multiple of 8.
template <class T>
inline void activations_to_floats(const T* src, int64_t n, float* dst) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, sycl::half>);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    if constexpr (std::is_same_v<T, float>) {
      vstore(dst + i, round_half(vload(src + i)));
    } else {
      vstore(dst + i, vload_halves(src + i));
    }
  }
  for (; i < n; i += 8) {
    if constexpr (std::is_same_v<T, float>) {
      _mm256_storeu_ps(dst + i, round_half(_mm256_loadu_ps(src + i)));
    } else {
      _mm256_storeu_ps(dst + i, load_halves(src + i));
    }
  }
}

// A half value held as float, stored as T: float widens exactly, half keeps its bits.
template <class T>
inline void store_result(T* dst, float value) {
  if constexpr (std::is_same_v<T, float>) {
    *dst = value;
  } else {
    const uint16_t bits = float_to_half(value);
    static_assert(sizeof(T) == sizeof(bits));
    __builtin_memcpy(static_cast<void*>(dst), &bits, sizeof bits);
  }
}

// The pairwise-halves reduction of n (a power of two) half values held as floats: lanes
// [0, n/2) plus lanes [n/2, n), each sum rounded to half, until one value is left. v is
// overwritten.
inline float pairwise_halves(float* v, int n) {
  for (int m = n; m > 1; m /= 2) {
    const int h = m / 2;
    int i = 0;
    for (; i + kLanes <= h; i += kLanes) vstore(v + i, half_add(vload(v + i), vload(v + i + h)));
    for (; i + 8 <= h; i += 8) {
      _mm256_storeu_ps(v + i, half_add(_mm256_loadu_ps(v + i), _mm256_loadu_ps(v + i + h)));
    }
    for (; i < h; ++i) v[i] = round_half(v[i] + v[i + h]);
  }
  return v[0];
}

// A per-thread float buffer of at least n elements (host/buffers.h). Each `slot` is a separate
// buffer.
template <int slot>
inline float* thread_buffer(size_t n) {
  static_assert(slot >= 0 && slot < thread_buffers);
  return thread_floats(slot, n);
}

}  // namespace host::QUARVEL_ENGINE
