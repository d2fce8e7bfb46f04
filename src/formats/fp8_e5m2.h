// fp8_e5m2 (qtype 19): a code plane of one byte per weight, weight row after weight row, in
// blocks of 64 weights; 4 bytes per block follow the code plane (the buffer is sized like
// fp8_e4m3's) and are never read. A code becomes the half with bits (code << 8) | 0x80, built
// by writing 0x80 into the even bytes and the codes into the odd bytes of a byte vector read as
// halves; that half is the weight. Stored weights were made for exactly this decode (the 0x80
// low byte puts every value half a step away from zero), so it stays as it is.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"

namespace formats {

using sycl::ext::intel::esimd::simd;

// The 16-bit patterns (code << 8) | 0x80 of N fp8 codes, as 2 N bytes (fp8_e5m2, fp8_e4m3).
template <int N>
ESIMD_INLINE simd<uint8_t, 2 * N> fp8_patterns(const simd<uint8_t, N>& codes) SYCL_ESIMD_FUNCTION {
  simd<uint8_t, 2 * N> bytes;
  bytes.template select<N, 2>(0) = static_cast<uint8_t>(0x80);
  bytes.template select<N, 2>(1) = codes;
  return bytes;
}

}  // namespace formats

struct fp8_e5m2_format {
  static constexpr int qtype = 19;
  static constexpr int block_weights = 64;
  static constexpr int code_bytes = 64;   // code plane bytes of one block
  static constexpr int scale_bytes = 0;   // no scale plane
  static constexpr int unread_bytes = 4;  // bytes of one block behind the code plane, not read
  static_assert(code_bytes + unread_bytes == format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);

  // The NBLK * 64 half weights of NBLK consecutive blocks of one row; a format without a scale
  // plane takes one unused scale word.
  template <int NBLK>
  static ESIMD_INLINE formats::simd<sycl::half, NBLK * 64> decode(
      const formats::simd<uint8_t, NBLK * code_bytes>& codes,
      const formats::simd<uint32_t, 1>&) SYCL_ESIMD_FUNCTION {
    formats::simd<uint8_t, NBLK * 128> bytes = formats::fp8_patterns<NBLK * 64>(codes);
    return bytes.template bit_cast_view<sycl::half>();
  }
};
