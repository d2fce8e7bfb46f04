// Half-precision arithmetic for the host implementations of the kernels, in AVX2 + F16C.
//
// A half value lives in a float lane between operations. Every half operation of a kernel is
// one float operation followed by one rounding to half: a product of two halves is exact in
// float (11 + 11 significant bits), and float's 24 bits make float-then-round exact for the sum
// of two halves, so `round_half(a * b)` and `round_half(a + b)` are the IEEE half results.
// These helpers are host code only (never included by kernels).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include <sycl/sycl.hpp>

namespace host {

// Eight floats rounded to half (nearest even, subnormals kept, overflow to infinity), widened
// back exactly.
inline __m256 round_half(__m256 x) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// One half operation each: round(a * b), round(a + b).
inline __m256 half_mul(__m256 a, __m256 b) { return round_half(_mm256_mul_ps(a, b)); }
inline __m256 half_add(__m256 a, __m256 b) { return round_half(_mm256_add_ps(a, b)); }

// The same on four lanes (horizontal folds of eight).
inline __m128 round_half(__m128 x) {
  return _mm_cvtph_ps(_mm_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline __m128 half_add(__m128 a, __m128 b) { return round_half(_mm_add_ps(a, b)); }

inline float half_to_float(uint16_t bits) { return _cvtsh_ss(bits); }
inline uint16_t float_to_half(float f) {
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline float round_half(float f) { return half_to_float(float_to_half(f)); }

// Eight halves at p as floats.
inline __m256 load_halves(const void* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// 32 halves made by byte unpacking (the 128-bit lanes of unpacklo and unpackhi: u0 holds halves
// 0-7 and 16-23, u1 halves 8-15 and 24-31), stored in order as floats.
inline void store_unpacked_halves(__m256i u0, __m256i u1, float* out) {
  _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm256_castsi256_si128(u0)));
  _mm256_storeu_ps(out + 8, _mm256_cvtph_ps(_mm256_castsi256_si128(u1)));
  _mm256_storeu_ps(out + 16, _mm256_cvtph_ps(_mm256_extracti128_si256(u0, 1)));
  _mm256_storeu_ps(out + 24, _mm256_cvtph_ps(_mm256_extracti128_si256(u1, 1)));
}

// n activations of type T (float or sycl::half) at src, as the kernels see them: rounded to
// half (float values round to nearest even), stored as floats. n is a multiple of 8.
template <class T>
inline void activations_to_floats(const T* src, int64_t n, float* dst) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, sycl::half>);
  for (int64_t i = 0; i < n; i += 8) {
    __m256 v;
    if constexpr (std::is_same_v<T, float>) {
      v = round_half(_mm256_loadu_ps(src + i));
    } else {
      v = load_halves(src + i);
    }
    _mm256_storeu_ps(dst + i, v);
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
    for (; i + 8 <= h; i += 8) {
      _mm256_storeu_ps(v + i, half_add(_mm256_loadu_ps(v + i), _mm256_loadu_ps(v + i + h)));
    }
    for (; i < h; ++i) v[i] = round_half(v[i] + v[i + h]);
  }
  return v[0];
}

// A table of 16 halves read with a byte shuffle: the low and the high bytes of the entries,
// each set of 16 bytes in both 128-bit lanes.
struct half_table16 {
  __m256i lo, hi;
};

// The table of entries 0-7 (the eight halves in `first`) and 8-15 (in `second`).
inline half_table16 make_half_table16(__m128i first, __m128i second) {
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  const __m128i lo = _mm_packus_epi16(_mm_and_si128(first, low_byte), _mm_and_si128(second, low_byte));
  const __m128i hi = _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
  return {_mm256_broadcastsi128_si256(lo), _mm256_broadcastsi128_si256(hi)};
}

// The table of 16 float entries that hold exact halves.
inline half_table16 make_half_table16(__m256 first, __m256 second) {
  return make_half_table16(_mm256_cvtps_ph(first, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                           _mm256_cvtps_ph(second, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// out[i] = t[idx byte i] as float for the 32 bytes of idx (each 0 to 15).
inline void lookup_half_table16(const half_table16& t, __m256i idx, float* out) {
  const __m256i lo = _mm256_shuffle_epi8(t.lo, idx);
  const __m256i hi = _mm256_shuffle_epi8(t.hi, idx);
  store_unpacked_halves(_mm256_unpacklo_epi8(lo, hi), _mm256_unpackhi_epi8(lo, hi), out);
}

// A per-thread float buffer of at least n elements, kept between calls so that repeated
// launches neither allocate nor fault in pages. Each `slot` is a separate buffer.
template <int slot>
inline float* thread_buffer(size_t n) {
  thread_local std::vector<float> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

}  // namespace host
