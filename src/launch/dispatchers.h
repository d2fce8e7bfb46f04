// The dispatchers of the common path, one per format of formats.h: <name>_batch_forward. Each
// takes the activations, the weight and the freshly allocated output, the three sizes and the
// device class, checks the activations' dtype, picks one kernel instance and queues it on the
// activations' current stream.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "device_class.h"
#include "formats.h"

#define QUARVEL_COMMON_DISPATCHER(name)                                                 \
  void name(at::Tensor input, at::Tensor weight, at::Tensor output, int64_t batch_size, \
            int64_t in_features, int64_t output_size, device_class cls)

#define QUARVEL_DECLARE_DISPATCHER(name, qtype, bytes, weights, family, tiled) \
  QUARVEL_COMMON_DISPATCHER(name##_batch_forward);
QUARVEL_FORMATS(QUARVEL_DECLARE_DISPATCHER)
#undef QUARVEL_DECLARE_DISPATCHER
