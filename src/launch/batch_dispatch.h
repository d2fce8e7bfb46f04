// The dispatch of the batch-kernel families: the instance for a batch size and device class,
// and the launch with the table of the activations' dtype.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>
#include <sycl/sycl.hpp>

#include "launch/activation_dtype.h"
#include "launch/batch_tables.h"

// Device classes 6, 7 (and anything past 5): the 48-row form with 16 lanes and plain loads.
// Classes 1, 3, 4: 32 lanes, the register form for 1 to R32 rows, else the 48-row form.
// Classes 2, 5: 16 lanes with LSC loads, the register form for 1 to R16 rows, else the 48-row
// form; class 0 always the 48-row form with 16 lanes and LSC loads.
template <int R32, int R16>
batch_launcher select_batch_launcher(const batch_launchers<R32, R16>& set, int64_t batch_size,
                                     int device_class) {
  const uint32_t cls = static_cast<uint32_t>(device_class);
  const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(batch_size) - 1);
  if (cls > 5) return set.slm16;
  if ((0x1Au >> cls) & 1u) return index < R32 ? set.rows32[index] : set.slm32;
  if (((0x24u >> cls) & 1u) && index < R16) return set.rows16[index];
  return set.slm16_lsc;
}

// The dispatcher of batch-kernel format F: the code plane at the weight's start, the scale
// plane behind it (none for a format without one); activations other than float32 and float16
// are refused; the instance of the table of their dtype that the batch size and device class
// select is queued.
template <class F>
void batch_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                          int64_t batch_size, int64_t in_features, int64_t output_size,
                          int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const uint8_t* scales = nullptr;
  if constexpr (F::scale_bytes > 0) {
    scales = codes +
             F::scale_plane(static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size));
  }
  const auto& set =
      table_for_dtype(input, batch_table<F, float>::set, batch_table<F, sycl::half>::set);
  batch_launcher launch = select_batch_launcher(set, batch_size, device_class);
  const kernels::batch_args args{input.data_ptr(),
                                 codes,
                                 scales,
                                 output.data_ptr(),
                                 static_cast<int>(batch_size),
                                 static_cast<int>(in_features),
                                 static_cast<int>(output_size)};
  launch(args, input.device());
}
