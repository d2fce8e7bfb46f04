// The choice of an instance table by the activations' dtype, shared by the dispatchers of the
// batch and vector families.
#pragma once

#include <stdexcept>

#include <ATen/ATen.h>

// The table of the activations' dtype: float32 or float16; any other is refused.
template <class Set>
const Set& table_for_dtype(const at::Tensor& input, const Set& float_set, const Set& half_set) {
  switch (input.scalar_type()) {
    case at::ScalarType::Half:
      return half_set;
    case at::ScalarType::Float:
      return float_set;
    default:
      // The refusal's message is a fixed value.
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}
