// The probes of simd_probe.h for the engine this file is compiled for.
#include "simd_probe.h"

#include "host/engine/simd.h"

// A sentinel of how the engines are built: an inline function outside every engine's namespace
// that engine code calls. The wide engines compile their sources for the baseline and only their
// namespace for their own instruction set, so its copy in their objects converts float to
// unsigned without AVX-512; compiled for AVX-512 it would use an AVX-512 instruction at every
// optimisation level (vcvttss2usi), which the check of the engines' objects reports.
__attribute__((noinline)) inline uint32_t sentinel_to_unsigned(float f) {
  return static_cast<uint32_t>(f);
}

QUARVEL_ENGINE_BEGIN
namespace probe {

// Engine code that calls the sentinel; kept in the engine's objects by its external linkage.
uint32_t sentinel(float f) { return sentinel_to_unsigned(f); }

void round_half(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) {
    vstore(out + i, QUARVEL_ENGINE::round_half(vload(in + i)));
  }
}

void half_mul(const float* a, const float* b, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) {
    vstore(out + i, QUARVEL_ENGINE::half_mul(vload(a + i), vload(b + i)));
  }
}

void half_add(const float* a, const float* b, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) {
    vstore(out + i, QUARVEL_ENGINE::half_add(vload(a + i), vload(b + i)));
  }
}

void load_halves(const uint16_t* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) vstore(out + i, vload_halves(in + i));
}

void store_halves(const float* in, uint16_t* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) vstore_halves(out + i, vload(in + i));
}

void load_u8(const uint8_t* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) vstore(out + i, vload_u8(in + i));
}

void load_i8(const int8_t* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += kLanes) vstore(out + i, vload_i8(in + i));
}

void lookup_halves(const uint16_t* table, const uint8_t* idx, float* out) {
  const half_table16 t =
      make_half_table16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 8)));
  lookup_half_table16(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx)), out);
}

void lookup_floats(const float* table, const uint8_t* idx, float* out) {
  const half_table16 t = make_half_table16(_mm256_loadu_ps(table), _mm256_loadu_ps(table + 8));
  lookup_half_table16(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx)), out);
}

}  // namespace probe
QUARVEL_ENGINE_END
