// fp8_e5m2 (qtype 19): a code plane of one byte per weight, weight row after weight row, in
// blocks of 64 weights; 4 bytes per block follow the code plane (the buffer is sized like
// fp8_e4m3's) and are never read. A code c is the weight whose half has bits (c << 8) | 0x80.
// Stored weights were made for exactly this decode (the 0x80 low byte puts every value half a
// step away from zero), so it stays as it is.
//
// The constexpr struct fp8_e5m2_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <array>
#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"

struct fp8_e5m2_layout {
  static constexpr int qtype = 19;
  static constexpr int block_weights = 64;
  enum plane { codes, unread };
  static constexpr std::array<uint32_t, 2> plane_bytes = {64, 4};
  static constexpr int code_bytes = plane_bytes[codes];     // code plane bytes of one block
  static constexpr int scale_bytes = 0;                     // no scale plane
  static constexpr int unread_bytes = plane_bytes[unread];  // bytes of a block not read

  // Code c stands for the half with bits (c << code_shift) | low_byte: the code is the high
  // byte of its half.
  static constexpr int code_shift = 8;
  static constexpr uint8_t low_byte = 0x80;
  static constexpr uint16_t pattern(uint8_t c) {
    return static_cast<uint16_t>((c << code_shift) | low_byte);
  }
};
static_assert(formats::blocks_listed<fp8_e5m2_layout>::value);

// fp8_e5m2 (qtype 19) on the device: the layout above (one code byte a
// weight, no scale; code c is the half with bits (c << 8) | 0x80). The pattern is built by
// writing the low byte into the even bytes and the codes into the odd bytes of a byte vector
// read as halves.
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
    formats::simd<uint8_t, NBLK* 128> bytes = formats::fp8_patterns<NBLK * 64>(codes);
    return bytes.template bit_cast_view<sycl::half>();
  }
};
