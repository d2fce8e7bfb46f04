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
#include "host/engine/simd.h"

QUARVEL_ENGINE_BEGIN

// Eight halves at p as floats.
inline __m256 load_halves(const void* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// Eight floats as a tensor's conversion to half (`to(kHalf)`) rounds them, widened back
// exactly: nearest even, subnormals kept, overflow to infinity, and a NaN becomes the quiet NaN
// of its sign without payload (0x7E00, 0xFE00), where F16C alone would keep the payload's top
// bits.
inline __m256 round_half_as_tensor(__m256 x) {
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 quiet = _mm256_or_ps(_mm256_and_ps(x, _mm256_set1_ps(-0.0f)),
                                    _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)));
  return _mm256_blendv_ps(round_half(x), quiet, nan);
}

// Eight elements at p as half values held in floats, as the tensor conversion to half makes
// them: halves as they are, floats rounded by round_half_as_tensor, doubles first rounded to
// float (nearest even; so a double rounds twice, as that conversion rounds it).
inline __m256 load_as_halves(const uint16_t* p) { return load_halves(p); }
inline __m256 load_as_halves(const float* p) { return round_half_as_tensor(_mm256_loadu_ps(p)); }
inline __m256 load_as_halves(const double* p) {
  const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(p));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(p + 4));
  return round_half_as_tensor(_mm256_set_m128(hi, lo));
}

// Eight half values held in floats stored as E: half bits, or widened exactly to float or
// double (as the tensor conversion from half widens them).
inline void store_halves(uint16_t* dst, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline void store_halves(float* dst, __m256 v) { _mm256_storeu_ps(dst, v); }
inline void store_halves(double* dst, __m256 v) {
  _mm256_storeu_pd(dst, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  _mm256_storeu_pd(dst + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

// The same on the engine's vector: kLanes elements loaded as halves (vload_as_halves), kLanes
// half values stored (store_halves).
#if defined(QUARVEL_ENGINE_AVX512)
inline __m512 round_half_as_tensor(__m512 x) {
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  const __m512 quiet = _mm512_or_ps(_mm512_and_ps(x, _mm512_set1_ps(-0.0f)),
                                    _mm512_castsi512_ps(_mm512_set1_epi32(0x7FC00000)));
  return _mm512_mask_blend_ps(nan, round_half(x), quiet);
}

inline vfloat vload_as_halves(const uint16_t* p) { return vload_halves(p); }
inline vfloat vload_as_halves(const float* p) { return round_half_as_tensor(vload(p)); }
inline vfloat vload_as_halves(const double* p) {
  const __m256 lo = _mm512_cvtpd_ps(_mm512_loadu_pd(p));
  const __m256 hi = _mm512_cvtpd_ps(_mm512_loadu_pd(p + 8));
  return round_half_as_tensor(_mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1));
}

inline void store_halves(uint16_t* dst, __m512 v) { vstore_halves(dst, v); }
inline void store_halves(float* dst, __m512 v) { vstore(dst, v); }
inline void store_halves(double* dst, __m512 v) {
  _mm512_storeu_pd(dst, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
  _mm512_storeu_pd(dst + 8, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
}
#else
template <class E>
inline vfloat vload_as_halves(const E* p) {
  return load_as_halves(p);
}
#endif

// One half value held in a float, stored the same way.
inline void store_half(uint16_t* dst, float v) { *dst = float_to_half(v); }
inline void store_half(float* dst, float v) { *dst = v; }
inline void store_half(double* dst, float v) { *dst = static_cast<double>(v); }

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

QUARVEL_ENGINE_END
