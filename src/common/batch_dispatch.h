// What the dispatchers of the batch-kernel families share: the instance for a batch size and
// device class, and the launch with the table of the activations' dtype.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <ATen/ATen.h>

#include "common/batch_kernel.h"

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

// Refuses activations other than float32 and float16, then queues the instance of the table of
// their dtype that the batch size and device class select.
template <int R32, int R16>
void launch_batch_kernel(const batch_launchers<R32, R16>& float_set,
                         const batch_launchers<R32, R16>& half_set, const at::Tensor& input,
                         const uint8_t* codes, const uint8_t* scales, at::Tensor& output,
                         int64_t batch_size, int64_t in_features, int64_t output_size,
                         int device_class) {
  const batch_launchers<R32, R16>* set = nullptr;
  switch (input.scalar_type()) {
    case at::ScalarType::Half:
      set = &half_set;
      break;
    case at::ScalarType::Float:
      set = &float_set;
      break;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
  batch_launcher launch = select_batch_launcher(*set, batch_size, device_class);
  c10::Device device = input.device();
  void* out = output.data_ptr();
  const void* in = input.data_ptr();
  launch(in, codes, scales, out, static_cast<int>(batch_size), static_cast<int>(in_features),
         static_cast<int>(output_size), device);
}
