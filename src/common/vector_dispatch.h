// Selection steps shared by the dispatchers of the vector kernels (fp4, fp6, q8_0, q4_k, q6_k).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>

#include "common/vector_kernel.h"

namespace vector_dispatch {

// The instance table of the activations' dtype: float32 or float16; any other is refused.
template <class Set>
const Set& table_of(const at::Tensor& input, const Set& float_set, const Set& half_set) {
  switch (input.scalar_type()) {
    case at::ScalarType::Half:
      return half_set;
    case at::ScalarType::Float:
      return float_set;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}

// A block format's instance for `rows` (at least 1) rows: the exact-row form on device class 2
// for 1 to 8 rows, the generic form whose tail is rows mod 8 (8 for a multiple of 8) otherwise.
template <class W>
vector_kernel::launcher<W> instance(const vector_kernel::launchers<W>& set, uint64_t rows,
                                    int device_class) {
  return device_class == 2 && rows <= 8 ? set.mtl[rows - 1] : set.generic[rows & 7];
}

// The same for a call that must have rows: 0 rows are refused.
template <class W>
vector_kernel::launcher<W> nonempty_instance(const vector_kernel::launchers<W>& set,
                                             int64_t batch_size, int device_class) {
  if (batch_size == 0) {
    throw std::runtime_error("unsupported batch size: " + std::to_string(batch_size));
  }
  return instance(set, static_cast<uint64_t>(batch_size), device_class);
}

// Queues `kernel` for batch_size rows on the activations' device, with the generic form's
// work-group size: 16 on device class 1, 32 elsewhere.
template <class Planes>
void launch(void (*kernel)(const void*, const Planes&, void*, uint64_t, uint64_t, uint64_t,
                           c10::Device, uint64_t),
            const Planes& planes, const at::Tensor& input, const at::Tensor& output,
            int64_t batch_size, int64_t in_features, int64_t output_size, int device_class) {
  const uint64_t group_size = device_class == 1 ? 16 : 32;
  kernel(input.data_ptr(), planes, output.data_ptr(), static_cast<uint64_t>(batch_size),
         static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size), input.device(),
         group_size);
}

}  // namespace vector_dispatch
