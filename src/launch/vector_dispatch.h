// The dispatch of the vector-kernel families (fp4, fp6, q8_0, q4_k, q6_k).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>
#include <sycl/sycl.hpp>

#include "device_class.h"
#include "launch/activation_dtype.h"
#include "launch/vector_tables.h"

// The dispatcher of vector-kernel format W: activations other than float32 and float16 are
// refused; a call of 0 rows does what vector_instances<W>::empty says; otherwise the instance
// of the table of the activations' dtype is queued:
// - a block format: the exact-row form on arc_simd8 for 1 to 8 rows, the generic form whose
//   tail is batch_size mod 8 (8 for a multiple of 8) otherwise;
// - a super-block format: the generic form whose tail is batch_size mod 8;
// the generic form in work-groups of 16 on data_center_max and of 32 elsewhere.
template <class W>
void vector_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                           int64_t batch_size, int64_t in_features, int64_t output_size,
                           device_class cls) {
  const uint8_t* base = weight.data_ptr<uint8_t>();
  const auto& set =
      table_for_dtype(input, vector_table<W, float>::set, vector_table<W, sycl::half>::set);
  constexpr empty_batch empty = vector_instances<W>::empty;
  if (batch_size == 0) {
    if (empty == empty_batch::refused ||
        (empty == empty_batch::refused_on_exact_rows_class && cls == device_class::arc_simd8)) {
      // The refusal's message is a fixed value.
      throw std::runtime_error("unsupported batch size: " + std::to_string(batch_size));
    }
    // An empty batch has no output element; the generic kernels need at least their tail rows.
    return;
  }
  // The launch's row count; the tables' index is input_size - 1 (exact-row form) or
  // input_size & 7 (generic form).
  const uint64_t input_size = static_cast<uint64_t>(batch_size);
  vector_launcher<W> launch = nullptr;
  if constexpr (W::super_blocks) {
    launch = set.generic[input_size & 7];
  } else {
    launch = cls == device_class::arc_simd8 && input_size <= 8 ? set.exact_rows[input_size - 1]
                                                               : set.generic[input_size & 7];
  }
  const uint64_t group_size = cls == device_class::data_center_max ? 16 : 32;
  const kernels::vector_args<W> args{
      input.data_ptr(),
      W::planes_of(base, static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size)),
      output.data_ptr(),
      input_size,
      static_cast<uint64_t>(in_features),
      static_cast<uint64_t>(output_size),
      group_size};
  launch(args, input.device());
}
