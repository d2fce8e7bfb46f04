// q4_1 batch kernels: the block decode, the launcher template and the list of instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "common/int4_block.h"
#include "host/formats/q4_1.h"

// q4_1 block: 32 code bytes in split nibble order and one (d, m) pair of fp16 values, d first;
// code q stands for d * q + m, the product rounded to half before the minimum is added.
struct q4_1_format {
  static constexpr int code_bytes = 32;
  static constexpr int scale_bytes = 4;

  template <int NBLK>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, NBLK * 64> decode(
      const sycl::ext::intel::esimd::simd<uint8_t, NBLK * 32>& codes,
      const sycl::ext::intel::esimd::simd<uint32_t, NBLK>& pair_words) SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    simd<uint32_t, NBLK> words = pair_words;
    // Half 2j is d of block j, half 2j + 1 its m.
    simd<sycl::half, 2 * NBLK> dm = words.template bit_cast_view<sycl::half>();
    simd<uint8_t, NBLK * 32> c = codes;
    simd<sycl::half, NBLK * 64> w;
    for (int j = 0; j < NBLK; ++j) {
      simd<uint8_t, 32> bytes = c.template select<32, 1>(32 * j);
      simd<sycl::half, 64> h = int4_detail::unpack_nibbles<false>(bytes);
      simd<sycl::half, 64> scaled = h * dm[2 * j];
      w.template select<64, 1>(64 * j) = scaled + dm[2 * j + 1];
    }
    return w;
  }
};

QUARVEL_BATCH_LAUNCHER(vec_q4_1_batch_kernel, q4_1_format, host::q4_1_decoder,
                       "q4_1 batch forward kernel");

// Every q4_1 instance of one activation type T (MS 8; register forms for 1 to 4 rows with 32
// lanes and for 1 to 8 rows with 16 lanes).
using q4_1_launchers = batch_launchers<4, 8>;

template <class T>
constexpr q4_1_launchers make_q4_1_launchers() {
  return make_batch_launchers<vec_q4_1_batch_kernel_instances, T, 8, 4, 8>();
}

// The instances, one table per activation type (defined in int4_q4_1_float.cpp and
// int4_q4_1_half.cpp).
extern const q4_1_launchers q4_1_float_launchers;
extern const q4_1_launchers q4_1_half_launchers;
