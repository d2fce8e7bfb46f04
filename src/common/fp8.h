// fp8 batch kernels: the fp8_e5m2 and fp8_e4m3 block decodes, the two launcher templates and
// the list of instances. Included by the files that instantiate the launchers (one per format
// and activation type); the dispatchers see only the launcher tables.
//
// Both formats keep one code byte per weight, weight row after weight row. A code becomes the
// half with bits (code << 8) | 0x80, built by writing 0x80 into the even bytes and the codes
// into the odd bytes of a byte vector read as halves:
// - fp8_e5m2: that half is the weight (no scale plane);
// - fp8_e4m3: the pattern is shifted right by one as a signed 16-bit value and ANDed with
//   0xBFFF, which moves the four exponent bits into half's exponent field unchanged; each
//   64-weight block is then multiplied by its float32 scale converted to half.
// Stored weights were made for exactly these decodes (the 0x80 low byte puts every value half
// a step away from zero, and e4m3 values carry a factor of 2^-8), so they stay as they are.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "host/formats/fp8_e4m3.h"
#include "host/formats/fp8_e5m2.h"

namespace fp8_detail {

using sycl::ext::intel::esimd::simd;

// The 16-bit patterns (code << 8) | 0x80 of N codes, as 2 N bytes.
template <int N>
ESIMD_INLINE simd<uint8_t, 2 * N> patterns(const simd<uint8_t, N>& codes) SYCL_ESIMD_FUNCTION {
  simd<uint8_t, 2 * N> bytes;
  bytes.template select<N, 2>(0) = static_cast<uint8_t>(0x80);
  bytes.template select<N, 2>(1) = codes;
  return bytes;
}

}  // namespace fp8_detail

// fp8_e5m2 block: 64 code bytes, no scale record.
struct fp8_e5m2_format {
  static constexpr int code_bytes = 64;
  static constexpr int scale_bytes = 0;

  template <int NBLK>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, NBLK * 64> decode(
      const sycl::ext::intel::esimd::simd<uint8_t, NBLK * 64>& codes,
      const sycl::ext::intel::esimd::simd<uint32_t, 1>&) SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint8_t, NBLK * 128> bytes = fp8_detail::patterns<NBLK * 64>(codes);
    return bytes.template bit_cast_view<sycl::half>();
  }
};

// fp8_e4m3 block: 64 code bytes and one little-endian float32 scale.
struct fp8_e4m3_format {
  static constexpr int code_bytes = 64;
  static constexpr int scale_bytes = 4;

  template <int NBLK>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, NBLK * 64> decode(
      const sycl::ext::intel::esimd::simd<uint8_t, NBLK * 64>& codes,
      const sycl::ext::intel::esimd::simd<uint32_t, NBLK>& scale_words) SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint8_t, NBLK * 128> bytes = fp8_detail::patterns<NBLK * 64>(codes);
    simd<int16_t, NBLK * 64> p = bytes.template bit_cast_view<int16_t>();
    simd<uint32_t, NBLK> words = scale_words;
    simd<float, NBLK> sf = words.template bit_cast_view<float>();
    simd<sycl::half, NBLK> d = sf;  // round to nearest even
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<int16_t, 64> x = p.template select<64, 1>(64 * j);
      x = simd<int16_t, 64>(x >> 1);
      x = simd<int16_t, 64>(x & static_cast<int16_t>(0xBFFF));
      simd<sycl::half, 64> h = x.template bit_cast_view<sycl::half>();
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};

// Both fp8 families record their launches under one profiler name.
inline constexpr const char* fp8_kernel_name = "fp8_e5m2 batch forward kernel";

// The fp8_e5m2 launchers take a null `scales`; the fp8_e4m3 launchers the start of the float32
// scale plane.
QUARVEL_BATCH_LAUNCHER(vec_fp8_e5m2_batch_kernel, fp8_e5m2_format, host::fp8_e5m2_decoder,
                       fp8_kernel_name);
QUARVEL_BATCH_LAUNCHER(vec_fp8_e4m3_batch_kernel, fp8_e4m3_format, host::fp8_e4m3_decoder,
                       fp8_kernel_name);

// Every instance of one fp8 format and activation type T (MS 4; register forms for 1 to 4 rows
// at both lane counts).
using fp8_launchers = batch_launchers<4, 4>;

template <class T>
constexpr fp8_launchers make_fp8_e5m2_launchers() {
  return make_batch_launchers<vec_fp8_e5m2_batch_kernel_instances, T, 4, 4, 4>();
}

template <class T>
constexpr fp8_launchers make_fp8_e4m3_launchers() {
  return make_batch_launchers<vec_fp8_e4m3_batch_kernel_instances, T, 4, 4, 4>();
}

// The instances, one table per format and activation type (defined in fp8_e5m2_float.cpp,
// fp8_e5m2_half.cpp, fp8_e4m3_float.cpp and fp8_e4m3_half.cpp).
extern const fp8_launchers fp8_e5m2_float_launchers;
extern const fp8_launchers fp8_e5m2_half_launchers;
extern const fp8_launchers fp8_e4m3_float_launchers;
extern const fp8_launchers fp8_e4m3_half_launchers;
