// The dispatch of the fp16 family: half weights of the activations' dtype, one kernel per input
// width (4096: weight in feature tiles; 11008: plain row-major weight), queued by the family's
// launcher (launch/fp16_launcher.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <c10/core/Device.h>
#include <c10/util/Half.h>

#include "device_class.h"
#include "launch/submit.h"

// Queues the kernel of `in_features` (4096 or 11008) on the current stream of `device`. Every
// buffer holds dense 2-byte halves starting at a multiple of 4 bytes; output_size is a multiple
// of 16 (4096) or 4 (11008), so the kernels' output row stride is output_size. Instantiated for
// T = c10::Half, and, in a build with host implementations, for T = float and double
// (QUARVEL_HOST_READ_ELEMENTS), buffers of elements of T in the same layouts, which only the host
// implementations read: those run their host implementation whatever the mode, and are launched
// only where host_implementations_run() held (launch/submit.h).
template <class T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weight, T* output, size_t input_size,
                             size_t in_features, size_t output_size, c10::Device device);

// Activations, weight and output of format F share the dtype T: float16 runs the kernels on the
// tensors themselves; float32 and float64 are rounded to half for the kernels (activations and
// weight) and the half results widened into the output, or, where the host implementations run,
// handed to them as they are (they round and widen with the same bits). The refusals' messages
// are fixed values.
template <class F, class T>
void fp16_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                  int64_t batch_size, int64_t in_features, int64_t output_size) {
  c10::Device device = weight.device();
  T* out = output.data_ptr<T>();
  const T* w = weight.data_ptr<T>();
  const T* x = input.data_ptr<T>();
  if (in_features != F::tiled_width && in_features != F::plain_width) {
    throw std::runtime_error(
        "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got " +
        std::to_string(in_features));
  }
  // Only the 4096-wide kernel reads feature tiles; the 11008-wide kernel reads plain rows, which
  // the bytes of a tiled tensor are not.
  if (weight.dim() == 3 && in_features != F::tiled_width) {
    throw std::runtime_error(
        "fp16 batch forward: a weight of feature tiles [output_size / 16, in_features, 16] is "
        "read only at in_features 4096; at in_features " +
        std::to_string(in_features) + " the weight is [output_size, in_features] rows, got " +
        c10::str(weight.sizes()));
  }
  const size_t input_size = static_cast<size_t>(batch_size);
  const size_t k = static_cast<size_t>(in_features);
  const size_t n = static_cast<size_t>(output_size);
  if constexpr (std::is_same_v<T, c10::Half>) {
    qlinear_xpu_kernel_fp16<c10::Half>(x, w, out, input_size, k, n, device);
  } else {
    if constexpr (host_implementations_built) {
      if (host_implementations_run()) {
        // The host implementations read float and double activations and weights in their own
        // dtype, rounding each element to half as they load it.
        qlinear_xpu_kernel_fp16<T>(x, w, out, input_size, k, n, device);
        return;
      }
    }
    at::Tensor input_half = input.to(at::kHalf);
    at::Tensor weight_half = weight.to(at::kHalf);
    at::Tensor output_half =
        at::empty({batch_size, output_size}, output.options().dtype(at::kHalf));
    qlinear_xpu_kernel_fp16<c10::Half>(input_half.data_ptr<c10::Half>(),
                                       weight_half.data_ptr<c10::Half>(),
                                       output_half.data_ptr<c10::Half>(), input_size, k, n, device);
    output.copy_(output_half);
  }
}

// The dispatcher of fp16-family format F: activations, weight and output share their dtype
// (float64, float32 or float16), computed in half; the device class is not read.
template <class F>
void fp16_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                         int64_t batch_size, int64_t in_features, int64_t output_size,
                         device_class) {
  AT_DISPATCH_FLOATING_TYPES_AND_HALF(input.scalar_type(), "fp16 batch forward", [&] {
    fp16_forward<F, scalar_t>(input, weight, output, batch_size, in_features, output_size);
  });
}
