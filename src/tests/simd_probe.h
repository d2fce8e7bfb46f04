// Entry points into each engine's vector layer (host/engine/simd.h) for the test of its bits
// (simd_test.cpp): simd_probe.cpp, compiled once per engine, defines them in the engine's
// namespace. Each applies one operation to n values (n a multiple of the engine's lanes).
#pragma once

#include <cstdint>

#include "host/entries.h"

#define QUARVEL_SIMD_PROBES(engine, target)                                                     \
  QUARVEL_ENGINE_DECLARE(                                                                       \
      engine, target, namespace probe {                                                         \
        /* out = round_half(in); half_mul(a, b); half_add(a, b) */                              \
        void round_half(const float* in, float* out, int64_t n);                                \
        void half_mul(const float* a, const float* b, float* out, int64_t n);                   \
        void half_add(const float* a, const float* b, float* out, int64_t n);                   \
        /* halves widened (vload_halves), floats rounded to halves (vstore_halves) */           \
        void load_halves(const uint16_t* in, float* out, int64_t n);                            \
        void store_halves(const float* in, uint16_t* out, int64_t n);                           \
        /* bytes as floats (vload_u8, vload_i8) */                                              \
        void load_u8(const uint8_t* in, float* out, int64_t n);                                 \
        void load_i8(const int8_t* in, float* out, int64_t n);                                  \
        /* out[i] = table[idx[i]] for 32 indices, the table made from 16 halves or 16 floats */ \
        void lookup_halves(const uint16_t* table, const uint8_t* idx, float* out);              \
        void lookup_floats(const float* table, const uint8_t* idx, float* out);                 \
      })

HOSTSYCL_ENGINES(QUARVEL_SIMD_PROBES)
#undef QUARVEL_SIMD_PROBES
