// q4_0 (qtype 2): blocks of 64 weights in two planes, weight row after weight row and block
// after block: a code plane of 32 bytes a block (split nibble order: byte i holds weight i in
// its low nibble and weight 32 + i in its high nibble), then a scale plane of one fp16 scale d a
// block. Code q stands for half(q - 8) * d, the product rounded once to half.
//
// q4_0_woq (formats/q4_0_woq.h) has the same blocks with the other nibble order; both are a
// scaled_nibbles_format.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/nibbles.h"
#include "formats/planes.h"

namespace formats {

// A 4-bit format of 64-weight blocks with one fp16 scale d a block, in the nibble order of
// INTERLEAVED; code q stands for half(q - 8) * d.
template <int QTYPE, bool INTERLEAVED>
struct scaled_nibbles_format : code_and_scale_planes<QTYPE, 32, 2> {
  using code_and_scale_planes<QTYPE, 32, 2>::code_bytes;
  using code_and_scale_planes<QTYPE, 32, 2>::scale_bytes;

  // The NBLK * 64 half weights of NBLK consecutive blocks of one row (NBLK even), from their
  // code bytes and their scales as NBLK / 2 32-bit words.
  template <int NBLK>
  static ESIMD_INLINE simd<sycl::half, NBLK * 64> decode(
      const simd<uint8_t, NBLK * code_bytes>& codes,
      const simd<uint32_t, NBLK * scale_bytes / 4>& scale_words) SYCL_ESIMD_FUNCTION {
    simd<uint32_t, NBLK / 2> words = scale_words;
    simd<sycl::half, NBLK> d = words.template bit_cast_view<sycl::half>();
    simd<uint8_t, NBLK * 32> c = codes;
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<int32_t, 64> v = unpack_nibbles<32, INTERLEAVED>(bytes);
      v = v - 8;
      simd<sycl::half, 64> h = v;
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};

}  // namespace formats

struct q4_0_format : formats::scaled_nibbles_format<2, false> {};
