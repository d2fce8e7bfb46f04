// Unpacking of 4-bit codes, two to a byte, shared by the formats that store them (q4_0, q4_0_woq,
// q4_1, q4_k).
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

namespace formats {

using sycl::ext::intel::esimd::simd;

// The 2 N codes of N bytes. Split order (INTERLEAVED false): byte i holds code i in its low
// nibble and code N + i in its high nibble. Interleaved order: byte i holds code 2i in its low
// nibble and code 2i + 1 in its high nibble.
template <int N, bool INTERLEAVED>
ESIMD_INLINE simd<uint8_t, 2 * N> unpack_nibbles(const simd<uint8_t, N>& bytes)
    SYCL_ESIMD_FUNCTION {
  constexpr int STRIDE = INTERLEAVED ? 2 : 1;
  constexpr int HIGH = INTERLEAVED ? 1 : N;
  simd<uint8_t, 2 * N> q;
  q.template select<N, STRIDE>(0) = bytes & static_cast<uint8_t>(0x0F);
  q.template select<N, STRIDE>(HIGH) = bytes >> static_cast<uint8_t>(4);
  return q;
}

}  // namespace formats
