// The fp16 family (qtype 12): its launcher (launch/instances/fp16_half.cpp) and its dispatcher
// (launch/fp16.cpp), for the dispatchers of formats.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ATen/ATen.h>
#include <c10/core/Device.h>

#include "device_class.h"

// Queues the kernel of `in_features` (4096 or 11008) on the current stream of `device`. Every
// buffer holds dense 2-byte halves starting at a multiple of 4 bytes; output_size is a multiple
// of 16 (4096) or 4 (11008), so the kernels' output row stride is output_size. Instantiated for
// T = c10::Half, and for T = float and double, whose buffers (of elements of T, same layouts)
// only the host implementations read: those two are launched only while
// host::fp16_host_reads_wide() holds.
template <class T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weight, T* output, size_t input_size,
                             size_t in_features, size_t output_size, c10::Device device);

// The dispatcher of the fp16 kernels, instantiated for fp16_format: activations, weight and
// output share their dtype, computed in half; one kernel per input width (4096, 11008).
template <class F>
void fp16_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                         int64_t batch_size, int64_t in_features, int64_t output_size,
                         device_class cls);
