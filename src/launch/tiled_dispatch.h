// Entry of the tiled path: the tiled kernels for 9 to 64 rows.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "device_class.h"
#include "launch/dispatchers.h"

// The output [batch_size, output_size] in the activations' dtype, filled by the tiled kernel of
// the call's format (its entry, found by batch_forward), the activations' dtype, batch_size and
// the lane count of `cls`. The refusals' messages are fixed values.
at::Tensor batch_forward_new(at::Tensor input, at::Tensor weight, int64_t batch_size,
                             int64_t in_features, int64_t output_size, const format_entry& format,
                             device_class cls);
