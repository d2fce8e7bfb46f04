// q4_0_woq batch kernels: the block decode, the launcher template and the list of instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"

// q4_0_woq block: 32 code bytes in interleaved nibble order (byte i: weight 2i in the low
// nibble, weight 2i + 1 in the high nibble) and one fp16 scale d; code q stands for
// (q - 8) * d.
struct q4_0_woq_format {
  static constexpr int code_bytes = 32;
  static constexpr int scale_bytes = 2;

  template <int NBLK>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, NBLK * 64> decode(
      const sycl::ext::intel::esimd::simd<uint8_t, NBLK * 32>& codes,
      const sycl::ext::intel::esimd::simd<uint32_t, NBLK / 2>& scale_words) SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint32_t, NBLK / 2> words = scale_words;
    simd<sycl::half, NBLK> d = words.template bit_cast_view<sycl::half>();
    simd<uint8_t, NBLK * 32> c = codes;
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<uint8_t, 64> q;
      q.template select<32, 2>(0) = bytes & static_cast<uint8_t>(0x0F);
      q.template select<32, 2>(1) = bytes >> static_cast<uint8_t>(4);
      simd<int32_t, 64> v = q;
      v = v - 8;
      simd<sycl::half, 64> h = v;
      w.template select<64, 1>(64 * j) = h * d[j];
    }
    return w;
  }
};

QUARVEL_BATCH_LAUNCHER(vec_q4_0_woq_batch_kernel, q4_0_woq_format, "q4_0_woq batch forward kernel");

// Every q4_0_woq instance of one activation type T (MS 8; register forms for 1 to 4 rows with
// 32 lanes and for 1 to 8 rows with 16 lanes).
using q4_0_woq_launchers = batch_launchers<4, 8>;

template <class T>
constexpr q4_0_woq_launchers make_q4_0_woq_launchers() {
  return make_batch_launchers<vec_q4_0_woq_batch_kernel_instances, T, 8, 4, 8>();
}

// The instances, one table per activation type (defined in woq_int4_float.cpp and
// woq_int4_half.cpp).
extern const q4_0_woq_launchers q4_0_woq_float_launchers;
extern const q4_0_woq_launchers q4_0_woq_half_launchers;
