// The fp16 family (qtype 12): its dispatcher, for the dispatchers of formats.h.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "device_class.h"

// The dispatcher of the fp16 kernels, instantiated for fp16_format: activations, weight and
// output share their dtype, computed in half; one kernel per input width (4096, 11008).
template <class F>
void fp16_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                         int64_t batch_size, int64_t in_features, int64_t output_size,
                         device_class cls);
