// What a launch of each kernel family runs in the host platform's fast host-kernel mode: the
// family's host implementation, called with the launch's own arguments. Host code only; the
// launchers reach it through host_work (launch/submit.h), in a build with host implementations.
// The host decoder of the launch's format (host/decoders/<format>.h) is included beside the
// launcher by the format's instance source.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/decoders/decoder.h"
#include "host/platform.h"
#include "host/strided.h"
#include "host/vector.h"
#include "kernels/args.h"

namespace host {

// A launch of kernel K (format K::format, activations of type K::activation) with the arguments
// `a`:
// - a batch kernel or tiled kernel (kernels::batch_args): the lane-strided order with K::lanes
//   lanes, for the input_size rows that both kernels store;
// - a vector kernel (kernels::vector_args): the generic form for a.input_size rows, or the
//   exact-row form for K::BATCH rows (the launch's row count is not read, as in the kernel).
template <class K, class Args>
void launch(const Args& a) {
  using F = typename K::format;
  using T = typename K::activation;
  const T* in = static_cast<const T*>(a.input);
  T* out = static_cast<T*>(a.output);
  if constexpr (std::is_same_v<Args, kernels::batch_args>) {
    strided_forward<K::lanes>(decoder_of<F>::make(a.weight, a.scales, a.in_features), in,
                              a.input_size, a.in_features, out, a.output_size);
  } else {
    static_assert(std::is_same_v<Args, kernels::vector_args<F>>);
    const int64_t k = static_cast<int64_t>(a.in_features);
    const int64_t n = static_cast<int64_t>(a.output_size);
    const auto decoder = decoder_of<F>::make(a.planes, k);
    if constexpr (K::exact_rows) {
      vector_exact_rows(decoder, in, out, K::BATCH, k, n);
    } else {
      vector_generic(decoder, in, out, static_cast<int64_t>(a.input_size), k, n);
    }
  }
}

}  // namespace host
