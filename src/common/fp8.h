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

#include <cassert>
#include <cstdint>
#include <functional>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "utils.h"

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

// Launcher of one fp8_e5m2 batch-kernel instance: one work-item per output feature, work-groups
// of QK work-items, queued on the current stream of `device`. The format has no scale plane:
// `scales` must be null and does not reach the kernel.
template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
static void vec_fp8_e5m2_batch_kernel(const void* input, const uint8_t* weight,
                                      const uint8_t* scales, void* output, int input_size,
                                      int in_features, int output_size, c10::Device device) {
  int nb = in_features / QK;
  int nsb = in_features / (MS * QK);
  assert(nb % BS == 0);
  assert(input_size <= RS);
  assert(scales == nullptr);
  sycl::range<1> global_size(static_cast<size_t>((output_size + QK - 1) / QK * QK));
  sycl::range<1> local_size(QK);
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(global_size, local_size),
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                       batch_kernel<fp8_e5m2_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>(
                           it, output_size, weight, nb, nullptr, nsb, input, input_size,
                           in_features, output);
                     });
  };
  submit_kernel(cgf, device, fp8_kernel_name);
}

// Launcher of one fp8_e4m3 batch-kernel instance; `scales` is the start of the float32 scale
// plane.
template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
static void vec_fp8_e4m3_batch_kernel(const void* input, const uint8_t* weight,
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
                       batch_kernel<fp8_e4m3_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>(
                           it, output_size, weight, nb, scales, nsb, input, input_size,
                           in_features, output);
                     });
  };
  submit_kernel(cgf, device, fp8_kernel_name);
}

using fp8_launcher = void (*)(const void*, const uint8_t*, const uint8_t*, void*, int, int, int,
                              c10::Device);

// Every instance of one fp8 format and activation type T (MS 4, BS 2, QK 64 throughout). The
// dispatchers index the two row tables by batch_size - 1 (entry i has RS = i + 1).
struct fp8_launchers {
  fp8_launcher rows32[4];  // <T, 4, 2, 32, i + 1, 64, false, false>
  fp8_launcher rows16[4];  // <T, 4, 2, 16, i + 1, 64, false, true>
  fp8_launcher slm32;      // <T, 4, 2, 32, 48, 64, true, false>
  fp8_launcher slm16_lsc;  // <T, 4, 2, 16, 48, 64, true, true>
  fp8_launcher slm16;      // <T, 4, 2, 16, 48, 64, true, false>
};

// The one list of instances, for the launcher template L; I is the pack 0 to 3.
#define QUARVEL_FP8_LAUNCHERS(L, T, I)                                   \
  fp8_launchers {                                                        \
    {&L<T, 4, 2, 32, I + 1, 64, false, false>...},                       \
        {&L<T, 4, 2, 16, I + 1, 64, false, true>...},                    \
        &L<T, 4, 2, 32, 48, 64, true, false>,                            \
        &L<T, 4, 2, 16, 48, 64, true, true>,                             \
        &L<T, 4, 2, 16, 48, 64, true, false>,                            \
  }

template <class T, int... I>
constexpr fp8_launchers make_fp8_e5m2_launchers(std::integer_sequence<int, I...>) {
  return QUARVEL_FP8_LAUNCHERS(vec_fp8_e5m2_batch_kernel, T, I);
}

template <class T, int... I>
constexpr fp8_launchers make_fp8_e4m3_launchers(std::integer_sequence<int, I...>) {
  return QUARVEL_FP8_LAUNCHERS(vec_fp8_e4m3_batch_kernel, T, I);
}

#undef QUARVEL_FP8_LAUNCHERS

// The instances, one table per format and activation type (defined in fp8_e5m2_float.cpp,
// fp8_e5m2_half.cpp, fp8_e4m3_float.cpp and fp8_e4m3_half.cpp).
extern const fp8_launchers fp8_e5m2_float_launchers;
extern const fp8_launchers fp8_e5m2_half_launchers;
extern const fp8_launchers fp8_e4m3_float_launchers;
extern const fp8_launchers fp8_e4m3_half_launchers;
