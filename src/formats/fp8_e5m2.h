// fp8_e5m2 (qtype 19) on the device: the layout of formats/fp8_e5m2_layout.h (one code byte a
// weight, no scale; code c is the half with bits (c << 8) | 0x80). The pattern is built by
// writing the low byte into the even bytes and the codes into the odd bytes of a byte vector
// read as halves.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp8_e5m2_layout.h"

namespace formats {

using sycl::ext::intel::esimd::simd;

// The 16-bit patterns of N fp8 codes, as 2 N bytes (fp8_e5m2, fp8_e4m3).
template <int N>
ESIMD_INLINE simd<uint8_t, 2 * N> fp8_patterns(const simd<uint8_t, N>& codes) SYCL_ESIMD_FUNCTION {
  static_assert(fp8_e5m2_layout::code_shift == 8, "the codes are the high bytes of the patterns");
  simd<uint8_t, 2 * N> bytes;
  bytes.template select<N, 2>(0) = fp8_e5m2_layout::low_byte;
  bytes.template select<N, 2>(1) = codes;
  return bytes;
}

}  // namespace formats

struct fp8_e5m2_format : fp8_e5m2_layout {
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
