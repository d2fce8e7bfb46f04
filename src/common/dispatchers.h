// The per-qtype dispatchers of the common path. Each takes the activations, the weight and the
// freshly allocated output, the three sizes and the device class, checks the activations' dtype,
// picks one kernel instance and queues it on the activations' current stream.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#define QUARVEL_COMMON_DISPATCHER(name)                                                      \
  void name(at::Tensor input, at::Tensor weight, at::Tensor output, int64_t batch_size,      \
            int64_t in_features, int64_t output_size, int device_class)

QUARVEL_COMMON_DISPATCHER(q4_0_batch_forward);      // qtype 2
QUARVEL_COMMON_DISPATCHER(q4_1_batch_forward);      // qtype 3
QUARVEL_COMMON_DISPATCHER(q8_0_batch_forward);      // qtype 8
QUARVEL_COMMON_DISPATCHER(fp16_batch_forward);      // qtype 12
QUARVEL_COMMON_DISPATCHER(fp8_e4m3_batch_forward);  // qtype 15
QUARVEL_COMMON_DISPATCHER(fp4_batch_forward);       // qtype 16
QUARVEL_COMMON_DISPATCHER(fp8_e5m2_batch_forward);  // qtype 19
QUARVEL_COMMON_DISPATCHER(q6_k_batch_forward);      // qtype 26
QUARVEL_COMMON_DISPATCHER(q4_k_batch_forward);      // qtype 27
QUARVEL_COMMON_DISPATCHER(fp6_batch_forward);       // qtype 29
QUARVEL_COMMON_DISPATCHER(q4_0_woq_batch_forward);  // qtype 34

#undef QUARVEL_COMMON_DISPATCHER
