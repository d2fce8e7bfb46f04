// What a launch of each kernel family runs in the host platform's fast host-kernel mode: the
// family's host implementation, called with the launch's own arguments. Host code only; the
// launchers (launch/) hand these to submit_kernel beside the kernel.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "host/decoders/decoder.h"
#include "host/strided.h"
#include "host/vector.h"
#include "kernels/args.h"

namespace host {

// A batch-kernel or tiled-kernel launch of format F with activations of type T and VL lanes:
// the lane-strided order, for the input_size rows that both kernels store.
template <class F, class T, int VL>
void strided_launch(const kernels::batch_args& a) {
  strided_forward<VL>(decoder_of<F>::make(a.weight, a.scales, a.in_features),
                      static_cast<const T*>(a.input), a.input_size, a.in_features,
                      static_cast<T*>(a.output), a.output_size);
}

// A vector-kernel launch of format W with activations of type T: the generic form for
// a.input_size rows, or the exact-row form for BATCH rows (BATCH > 0; the launch's row count is
// not read, as in the kernel).
template <class W, class T, int BATCH>
void vector_launch(const kernels::vector_args<W>& a) {
  const int64_t k = static_cast<int64_t>(a.in_features);
  const auto decoder = decoder_of<W>::make(a.planes, k);
  const T* in = static_cast<const T*>(a.input);
  T* out = static_cast<T*>(a.output);
  const int64_t n = static_cast<int64_t>(a.output_size);
  if constexpr (BATCH > 0) {
    vector_exact_rows(decoder, in, out, BATCH, k, n);
  } else {
    vector_generic(decoder, in, out, static_cast<int64_t>(a.input_size), k, n);
  }
}

}  // namespace host
