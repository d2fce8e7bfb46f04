// The dispatch of the batch-kernel families: the instance for a batch size and device class,
// and the launch with the table of the activations' dtype.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <sycl/sycl.hpp>

#include "device_class.h"
#include "launch/activation_dtype.h"
#include "launch/batch_tables.h"

// The instance for batch_size rows on a GPU of class `cls`:
// - the 32-lane classes: the register form with 32 lanes for 1 to R32 rows, else the 48-row form
//   with 32 lanes;
// - arc_simd8 and id_7d51: the register form with 16 lanes and LSC loads for 1 to R16 rows, else
//   the 48-row form with 16 lanes and LSC loads;
// - arc_a_flex: always the 48-row form with 16 lanes and LSC loads;
// - uhd_iris, other_gpu (and any value past the list): the 48-row form with 16 lanes and plain
//   loads.
// An empty batch takes the 48-row form of its class.
template <int R32, int R16>
batch_launcher select_batch_launcher(const batch_launchers<R32, R16>& set, int64_t batch_size,
                                     device_class cls) {
  const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(batch_size) - 1);
  if (runs_32_lanes(cls)) return index < R32 ? set.rows32[index] : set.slm32;
  switch (cls) {
    case device_class::arc_simd8:
    case device_class::id_7d51:
      return index < R16 ? set.rows16[index] : set.slm16_lsc;
    case device_class::arc_a_flex:
      return set.slm16_lsc;
    default:
      return set.slm16;
  }
}

// The dispatcher of batch-kernel format F: the code plane at the weight's start, the scale
// plane behind it (none for a format without one); activations other than float32 and float16
// are refused; the instance of the table of their dtype that the batch size and device class
// select is queued.
template <class F>
void batch_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                          int64_t batch_size, int64_t in_features, int64_t output_size,
                          device_class cls) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const uint8_t* scales = nullptr;
  if constexpr (F::scale_bytes > 0) {
    scales = codes +
             F::scale_plane(static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size));
  }
  const auto& set =
      table_for_dtype(input, batch_table<F, float>::set, batch_table<F, sycl::half>::set);
  batch_launcher launch = select_batch_launcher(set, batch_size, cls);
  const kernels::batch_args args{input.data_ptr(),
                                 codes,
                                 scales,
                                 output.data_ptr(),
                                 static_cast<int>(batch_size),
                                 static_cast<int>(in_features),
                                 static_cast<int>(output_size)};
  launch(args, input.device());
}
