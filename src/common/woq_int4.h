// q4_0_woq batch kernels: the block decode, the launcher template and the list of instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "utils.h"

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

// Launcher of one q4_0_woq batch-kernel instance: one work-item per output feature,
// work-groups of QK work-items, queued on the current stream of `device`.
template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
static void vec_q4_0_woq_batch_kernel(const void* input, const uint8_t* weight,
                                      const uint8_t* scales, void* output, int input_size,
                                      int in_features, int output_size, c10::Device device) {
  int nb = in_features / QK;
  int nsb = in_features / (MS * QK);
  assert(nb % BS == 0);
  assert(input_size <= RS);
  sycl::range<1> global_size(static_cast<size_t>((output_size + QK - 1) / QK * QK));
  sycl::range<1> local_size(QK);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(global_size, local_size),
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                       batch_kernel<q4_0_woq_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>(
                           it, output_size, weight, nb, scales, nsb, input, input_size,
                           in_features, output);
                     });
  };
  submit_kernel(cgf, device, "q4_0_woq batch forward kernel");
}

using q4_0_woq_launcher = void (*)(const void*, const uint8_t*, const uint8_t*, void*, int,
                                   int, int, c10::Device);

// Every q4_0_woq instance of one activation type T (MS 8, BS 2, QK 64 throughout). The
// dispatcher indexes the two row tables by batch_size - 1 (entry i has RS = i + 1).
struct q4_0_woq_launchers {
  q4_0_woq_launcher rows32[4];  // <T, 8, 2, 32, i + 1, 64, false, false>
  q4_0_woq_launcher rows16[8];  // <T, 8, 2, 16, i + 1, 64, false, true>
  q4_0_woq_launcher slm32;      // <T, 8, 2, 32, 48, 64, true, false>
  q4_0_woq_launcher slm16_lsc;  // <T, 8, 2, 16, 48, 64, true, true>
  q4_0_woq_launcher slm16;      // <T, 8, 2, 16, 48, 64, true, false>
};

template <class T, int... I32, int... I16>
constexpr q4_0_woq_launchers make_q4_0_woq_launchers(std::integer_sequence<int, I32...>,
                                                     std::integer_sequence<int, I16...>) {
  return q4_0_woq_launchers{
      {&vec_q4_0_woq_batch_kernel<T, 8, 2, 32, I32 + 1, 64, false, false>...},
      {&vec_q4_0_woq_batch_kernel<T, 8, 2, 16, I16 + 1, 64, false, true>...},
      &vec_q4_0_woq_batch_kernel<T, 8, 2, 32, 48, 64, true, false>,
      &vec_q4_0_woq_batch_kernel<T, 8, 2, 16, 48, 64, true, true>,
      &vec_q4_0_woq_batch_kernel<T, 8, 2, 16, 48, 64, true, false>,
  };
}

template <class T>
constexpr q4_0_woq_launchers make_q4_0_woq_launchers() {
  return make_q4_0_woq_launchers<T>(std::make_integer_sequence<int, 4>{},
                                    std::make_integer_sequence<int, 8>{});
}

// The instances, one table per activation type (defined in woq_int4_float.cpp and
// woq_int4_half.cpp).
extern const q4_0_woq_launchers q4_0_woq_float_launchers;
extern const q4_0_woq_launchers q4_0_woq_half_launchers;
