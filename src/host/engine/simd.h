// The engine's float vector and the half arithmetic on it, for the host implementations: vfloat
// holds kLanes floats, 8 (__m256) in the avx2 engine and 16 (__m512) in the avx512 engine, so
// that one source serves both widths. The 4- and 8-lane forms stay available in every engine for
// code whose shape is fixed at 8 lanes.
//
// A half value lives in a float lane between operations. Every half operation is one float
// operation followed by one rounding to half: a product of two halves is exact in float
// (11 + 11 significant bits), and float's 24 bits make float-then-round exact for the sum of two
// halves, so `round_half(a * b)` and `round_half(a + b)` are the IEEE half results, whatever the
// width of the vector that holds them.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "host/engine/engine.h"

QUARVEL_ENGINE_BEGIN

// Round to nearest even, without raising exceptions.
constexpr int kToNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// Floats rounded to half (nearest even, subnormals kept, overflow to infinity), widened back
// exactly; then one half operation each: round(a * b), round(a + b).
inline __m128 round_half(__m128 x) { return _mm_cvtph_ps(_mm_cvtps_ph(x, kToNearest)); }
inline __m128 half_mul(__m128 a, __m128 b) { return round_half(_mm_mul_ps(a, b)); }
inline __m128 half_add(__m128 a, __m128 b) { return round_half(_mm_add_ps(a, b)); }

inline __m256 round_half(__m256 x) { return _mm256_cvtph_ps(_mm256_cvtps_ph(x, kToNearest)); }
inline __m256 half_mul(__m256 a, __m256 b) { return round_half(_mm256_mul_ps(a, b)); }
inline __m256 half_add(__m256 a, __m256 b) { return round_half(_mm256_add_ps(a, b)); }

#if defined(QUARVEL_ENGINE_AVX512)
inline __m512 round_half(__m512 x) { return _mm512_cvtph_ps(_mm512_cvtps_ph(x, kToNearest)); }
inline __m512 half_mul(__m512 a, __m512 b) { return round_half(_mm512_mul_ps(a, b)); }
inline __m512 half_add(__m512 a, __m512 b) { return round_half(_mm512_add_ps(a, b)); }
#endif

inline float half_to_float(uint16_t bits) { return _cvtsh_ss(bits); }
inline uint16_t float_to_half(float f) { return static_cast<uint16_t>(_cvtss_sh(f, kToNearest)); }
inline float round_half(float f) { return half_to_float(float_to_half(f)); }

// The engine's vector: loads and stores (unaligned), arithmetic, halves and bytes widened to
// floats.
#if defined(QUARVEL_ENGINE_AVX512)
constexpr int kLanes = 16;
using vfloat = __m512;

inline vfloat vload(const float* p) { return _mm512_loadu_ps(p); }
inline void vstore(float* p, vfloat v) { _mm512_storeu_ps(p, v); }
inline vfloat vzero() { return _mm512_setzero_ps(); }
inline vfloat vset1(float f) { return _mm512_set1_ps(f); }
inline vfloat vmul(vfloat a, vfloat b) { return _mm512_mul_ps(a, b); }
inline vfloat vadd(vfloat a, vfloat b) { return _mm512_add_ps(a, b); }
inline vfloat vsub(vfloat a, vfloat b) { return _mm512_sub_ps(a, b); }
// kLanes halves at p, widened exactly.
inline vfloat vload_halves(const void* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(static_cast<const __m256i*>(p)));
}
// v rounded to half, stored as kLanes halves at p.
inline void vstore_halves(void* p, vfloat v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), _mm512_cvtps_ph(v, kToNearest));
}
// kLanes unsigned or signed bytes at p, as floats.
inline vfloat vload_u8(const uint8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b));
}
inline vfloat vload_i8(const int8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b));
}
// The first kLanes unsigned bytes of b as floats.
inline vfloat vcvt_u8(__m128i b) { return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b)); }
#else
constexpr int kLanes = 8;
using vfloat = __m256;

inline vfloat vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, vfloat v) { _mm256_storeu_ps(p, v); }
inline vfloat vzero() { return _mm256_setzero_ps(); }
inline vfloat vset1(float f) { return _mm256_set1_ps(f); }
inline vfloat vmul(vfloat a, vfloat b) { return _mm256_mul_ps(a, b); }
inline vfloat vadd(vfloat a, vfloat b) { return _mm256_add_ps(a, b); }
inline vfloat vsub(vfloat a, vfloat b) { return _mm256_sub_ps(a, b); }
inline vfloat vload_halves(const void* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}
inline void vstore_halves(void* p, vfloat v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_cvtps_ph(v, kToNearest));
}
inline vfloat vload_u8(const uint8_t* p) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
}
inline vfloat vload_i8(const int8_t* p) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
}
inline vfloat vcvt_u8(__m128i b) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)); }
#endif

// 32 halves made by byte unpacking (the 128-bit lanes of unpacklo and unpackhi: u0 holds halves
// 0-7 and 16-23, u1 halves 8-15 and 24-31), stored in order as floats.
inline void store_unpacked_halves(__m256i u0, __m256i u1, float* out) {
  _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm256_castsi256_si128(u0)));
  _mm256_storeu_ps(out + 8, _mm256_cvtph_ps(_mm256_castsi256_si128(u1)));
  _mm256_storeu_ps(out + 16, _mm256_cvtph_ps(_mm256_extracti128_si256(u0, 1)));
  _mm256_storeu_ps(out + 24, _mm256_cvtph_ps(_mm256_extracti128_si256(u1, 1)));
}

// A table of 16 halves, looked up by code: entries 0-7 from `first`, 8-15 from `second`. The
// avx2 engine keeps the entries' low and high bytes in both 128-bit lanes for a byte shuffle;
// the avx512 engine keeps them as 16 floats for a lane permute. Both hand out the halves widened
// to float.
#if defined(QUARVEL_ENGINE_AVX512)
struct half_table16 {
  __m512 values;
};

inline half_table16 make_half_table16(__m128i first, __m128i second) {
  return {_mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1))};
}

// The entries from floats that hold exact halves, rounded to half as the 8-lane table is.
inline half_table16 make_half_table16(__m256 first, __m256 second) {
  return {round_half(_mm512_insertf32x8(_mm512_castps256_ps512(first), second, 1))};
}

// The entries from 16 floats, rounded to half.
inline half_table16 make_half_table16(__m512 v) { return {round_half(v)}; }

// out[i] = t[idx byte i] as float for the 32 bytes of idx (each 0 to 15).
inline void lookup_half_table16(const half_table16& t, __m256i idx, float* out) {
  const __m512i i0 = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(idx));
  const __m512i i1 = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(idx, 1));
  _mm512_storeu_ps(out, _mm512_permutexvar_ps(i0, t.values));
  _mm512_storeu_ps(out + 16, _mm512_permutexvar_ps(i1, t.values));
}
#else
struct half_table16 {
  __m256i lo, hi;
};

inline half_table16 make_half_table16(__m128i first, __m128i second) {
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  const __m128i lo =
      _mm_packus_epi16(_mm_and_si128(first, low_byte), _mm_and_si128(second, low_byte));
  const __m128i hi = _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
  return {_mm256_broadcastsi128_si256(lo), _mm256_broadcastsi128_si256(hi)};
}

inline half_table16 make_half_table16(__m256 first, __m256 second) {
  return make_half_table16(_mm256_cvtps_ph(first, kToNearest), _mm256_cvtps_ph(second, kToNearest));
}

inline void lookup_half_table16(const half_table16& t, __m256i idx, float* out) {
  const __m256i lo = _mm256_shuffle_epi8(t.lo, idx);
  const __m256i hi = _mm256_shuffle_epi8(t.hi, idx);
  store_unpacked_halves(_mm256_unpacklo_epi8(lo, hi), _mm256_unpackhi_epi8(lo, hi), out);
}
#endif

QUARVEL_ENGINE_END
