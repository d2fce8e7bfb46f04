// What the device sides of the format headers share: the row reader of a format of 64-weight
// blocks in a code plane and a scale plane for the vector kernels, and LSC loads of 32-bit
// words.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"

namespace formats {

using sycl::ext::intel::esimd::simd;
using sycl::ext::intel::experimental::esimd::cache_hint;

// N 32-bit words at p through the LSC with the cache hints L1 and L3.
template <int N, cache_hint L1, cache_hint L3>
ESIMD_INLINE simd<uint32_t, N> load_words(const void* p) SYCL_ESIMD_FUNCTION {
  namespace lsc = sycl::ext::intel::experimental::esimd;
  return lsc::lsc_block_load<uint32_t, N, lsc::lsc_data_size::default_size, L1, L3>(
      static_cast<const uint32_t*>(p));
}

// The reader of one weight row of a format of layout L (a code_and_scale_layout) for the vector
// kernels: the planes' device addresses and the row's first code and scale.
template <class L>
struct code_and_scale_rows : L {
  static constexpr bool super_blocks = false;
  static constexpr int step_blocks = 256 / L::block_weights;  // blocks of a vector-kernel step

  struct planes {
    const uint8_t* weight;
    const uint8_t* scales;
  };

  // The planes of a weight buffer at `weight`.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    return {weight, weight + L::scale_plane(in_features, output_size)};
  }

  const uint8_t* code_row;   // the row's first code byte
  const uint8_t* scale_row;  // the row's first scale

  code_and_scale_rows(const planes& p, uint64_t in_features, uint64_t row)
      : code_row(p.weight + row * (in_features / L::block_weights) * L::code_bytes),
        scale_row(p.scales + row * (in_features / L::block_weights) * L::scale_bytes) {}
};

}  // namespace formats
