// Device code shared by the kernel families: the pairwise-halves reduction, the work-group
// barrier and the load of a row's code bytes.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

namespace kernels {

using sycl::ext::intel::esimd::simd;
using sycl::ext::intel::experimental::esimd::cache_hint;

// Sum of N lanes by halving: lanes [0, N/2) plus lanes [N/2, N), each sum rounded to half,
// until one lane is left.
template <int N>
ESIMD_INLINE simd<sycl::half, 1> pairwise_halves(const simd<sycl::half, N>& v) SYCL_ESIMD_FUNCTION {
  if constexpr (N == 1) {
    return v;
  } else {
    simd<sycl::half, N / 2> lo = v.template select<N / 2, 1>(0);
    simd<sycl::half, N / 2> hi = v.template select<N / 2, 1>(N / 2);
    return pairwise_halves<N / 2>(lo + hi);
  }
}

// Fence for global and local memory, then the work-group barrier.
ESIMD_INLINE void work_group_barrier() SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  esimd::fence<esimd::fence_mask::global_coherent_fence | esimd::fence_mask::local_barrier>();
  esimd::barrier();
}

// N code bytes of one row at p, a multiple of 16 bytes from a 16-byte aligned buffer start: a
// plain block load, or (USE_LSC) an LSC block load of 32-bit elements that bypasses L3 with the
// L1 hint L1.
template <int N, bool USE_LSC = false, cache_hint L1 = cache_hint::none>
ESIMD_INLINE simd<uint8_t, N> load_codes(const uint8_t* p) SYCL_ESIMD_FUNCTION {
  namespace esimd = sycl::ext::intel::esimd;
  namespace lsc = sycl::ext::intel::experimental::esimd;
  static_assert(N % 4 == 0, "code loads move whole 32-bit words");
  if constexpr (USE_LSC) {
    simd<uint32_t, N / 4> words =
        lsc::lsc_block_load<uint32_t, N / 4, lsc::lsc_data_size::default_size, L1,
                            cache_hint::uncached>(reinterpret_cast<const uint32_t*>(p));
    return words.template bit_cast_view<uint8_t>();
  } else {
    return esimd::block_load<uint8_t, N>(p);
  }
}

}  // namespace kernels
