// The strided and vector entry points of one engine (declared in host/entries.h): the launch's
// decoder and buffers handed to the engine's implementation. Engine code; the build's instance
// sources (host/instance.cpp.in) instantiate them per format and activation type.
#pragma once

#include <cassert>
#include <cstdint>

#include "host/engine/decoders/decoder.h"
#include "host/entries.h"
#include "host/engine/strided.h"
#include "host/engine/vector.h"
#include "kernels/args.h"

QUARVEL_ENGINE_BEGIN

template <class F, class T>
void strided_entry(const kernels::batch_args& a, int lanes) {
  const auto decoder = decoder_of<F>::make(a.weight, a.scales, a.in_features);
  const T* in = static_cast<const T*>(a.input);
  T* out = static_cast<T*>(a.output);
  assert(lanes == 16 || lanes == 32);
  if (lanes == 16) {
    strided_forward<16>(decoder, in, a.input_size, a.in_features, out, a.output_size);
  } else {
    strided_forward<32>(decoder, in, a.input_size, a.in_features, out, a.output_size);
  }
}

template <class F, class T>
void vector_entry(const kernels::vector_args<F>& a, int exact_rows) {
  const int64_t k = static_cast<int64_t>(a.in_features);
  const int64_t n = static_cast<int64_t>(a.output_size);
  const auto decoder = decoder_of<F>::make(a.planes, k);
  const T* in = static_cast<const T*>(a.input);
  T* out = static_cast<T*>(a.output);
  if constexpr (!F::super_blocks) {  // the formats of 64-weight blocks have the exact-row form
    if (exact_rows > 0) {
      vector_exact_rows(decoder, in, out, exact_rows, k, n);
      return;
    }
  }
  assert(exact_rows == 0);
  vector_generic(decoder, in, out, static_cast<int64_t>(a.input_size), k, n);
}

QUARVEL_ENGINE_END

#define QUARVEL_HOST_STRIDED_ENTRY(F, T) \
  template void host::QUARVEL_ENGINE::strided_entry<F, T>(const kernels::batch_args&, int);
#define QUARVEL_HOST_VECTOR_ENTRY(F, T) \
  template void host::QUARVEL_ENGINE::vector_entry<F, T>(const kernels::vector_args<F>&, int);
