// Unpacking of 4-bit codes, two to a byte, on the device (q4_0, q4_0_woq, q4_1, q4_k), in the
// nibble orders of formats/layout.h, and the decode of the nibble-table formats that the batch
// and tiled kernels serve (q4_0, q4_0_woq, q4_1).
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"

namespace formats {

using sycl::ext::intel::esimd::simd;

// The 2 N codes of a group of N bytes in nibble order ORDER.
template <int N, nibble_order ORDER>
ESIMD_INLINE simd<uint8_t, 2 * N> unpack_nibbles(const simd<uint8_t, N>& bytes)
    SYCL_ESIMD_FUNCTION {
  constexpr nibble_places at = nibble_places_of(ORDER, N);
  simd<uint8_t, 2 * N> q;
  q.template select<N, at.stride>(at.low) = bytes & nibble_mask;
  q.template select<N, at.stride>(at.high) = bytes >> static_cast<uint8_t>(nibble_bits);
  return q;
}

// A nibble-table format of layout L (formats::nibble_table_layout) whose codes stand for
// q - L::code_offset, for the batch and tiled kernels.
template <class L>
struct nibble_table_format : L {
  using L::code_bytes;
  using L::scale_bytes;

  // The NBLK * 64 half weights of NBLK consecutive blocks of one row, from their code bytes and
  // their scale records as 32-bit words (NBLK records fill whole words).
  template <int NBLK>
  static ESIMD_INLINE simd<sycl::half, NBLK * 64> decode(
      const simd<uint8_t, NBLK * code_bytes>& codes,
      const simd<uint32_t, NBLK * scale_bytes / 4>& record_words) SYCL_ESIMD_FUNCTION {
    simd<uint32_t, NBLK* scale_bytes / 4> words = record_words;
    // Half r * record_halves + i is field i of block r's record.
    simd<sycl::half, NBLK* L::record_halves> records = words.template bit_cast_view<sycl::half>();
    simd<uint8_t, NBLK* code_bytes> c = codes;
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<uint8_t, code_bytes> bytes = c.template select<code_bytes, 1>(code_bytes * j);
      const sycl::half d = records[L::record_halves * j + L::scale_half];
      if constexpr (L::has_min) {
        // The code is its value: converted to half directly.
        static_assert(L::code_offset == 0, "codes with a minimum are unsigned");
        simd<sycl::half, 64> h = unpack_nibbles<code_bytes, L::order>(bytes);
        simd<sycl::half, 64> scaled = h * d;
        w.template select<64, 1>(64 * j) = scaled + records[L::record_halves * j + L::min_half];
      } else {
        simd<int32_t, 64> v = unpack_nibbles<code_bytes, L::order>(bytes);
        v = v - L::code_offset;
        simd<sycl::half, 64> h = v;
        w.template select<64, 1>(64 * j) = h * d;
      }
    }
    return w;
  }
};

}  // namespace formats
