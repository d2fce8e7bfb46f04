// What the format headers share: the constants and scale-plane offset of a format of 64-weight
// blocks in a code plane and a scale plane, the row reader of such a format for the vector
// kernels, and LSC loads of 32-bit words.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"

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

// A format of 64-weight blocks stored as a code plane of CODE_BYTES a block, weight row after
// weight row, then a scale plane of SCALE_BYTES a block in the same order.
template <int QTYPE, int CODE_BYTES, int SCALE_BYTES>
struct code_and_scale_planes {
  static constexpr int qtype = QTYPE;
  static constexpr int block_weights = 64;
  static constexpr int code_bytes = CODE_BYTES;    // code plane bytes of one block
  static constexpr int scale_bytes = SCALE_BYTES;  // scale plane bytes of one block
  static_assert(code_bytes + scale_bytes == format_of_qtype(qtype).block_bytes);
  static_assert(block_weights == format_of_qtype(qtype).block_weights);

  // Byte offset of the scale plane in the weight buffer.
  static constexpr uint64_t scale_plane(uint64_t in_features, uint64_t output_size) {
    return in_features * output_size / block_weights * code_bytes;
  }
};

// The reader of one weight row of such a format for the vector kernels: the planes' device
// addresses and the row's first code and scale.
template <int QTYPE, int CODE_BYTES, int SCALE_BYTES>
struct code_and_scale_rows : code_and_scale_planes<QTYPE, CODE_BYTES, SCALE_BYTES> {
  using base = code_and_scale_planes<QTYPE, CODE_BYTES, SCALE_BYTES>;
  static constexpr bool super_blocks = false;

  struct planes {
    const uint8_t* weight;
    const uint8_t* scales;
  };

  // The planes of a weight buffer at `weight`.
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    return {weight, weight + base::scale_plane(in_features, output_size)};
  }

  const uint8_t* code_row;   // the row's first code byte
  const uint8_t* scale_row;  // the row's first scale

  code_and_scale_rows(const planes& p, uint64_t in_features, uint64_t row)
      : code_row(p.weight + row * (in_features / base::block_weights) * base::code_bytes),
        scale_row(p.scales + row * (in_features / base::block_weights) * base::scale_bytes) {}
};

}  // namespace formats
