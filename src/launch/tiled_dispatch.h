// Entry of the tiled path: the tiled kernels for 9 to 64 rows.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "device_class.h"

at::Tensor batch_forward_new(at::Tensor input, at::Tensor weight, int64_t batch_size,
                             int64_t in_features, int64_t output_size, int qtype, device_class cls);
