// The 4-bit integer families of the common path: q4_0 (qtype 2).
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

// Dispatcher of qtype 2: output[batch_size, output_size] = input · weightᵀ for a q4_0 weight.
// Takes the weight's bytes, accepts float32 and float16 activations, picks the kernel instance
// by dtype, device class and batch size, and queues it on the activations' current stream.
void q4_0_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                        int64_t batch_size, int64_t in_features, int64_t output_size,
                        int device_class);
