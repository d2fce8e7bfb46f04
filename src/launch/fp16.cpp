// The dispatcher of the fp16 path (qtype 12): half weights of the activations' dtype, one kernel
// per input width (4096: weight in feature tiles; 11008: plain row-major weight).
#include "launch/fp16.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>

#include "formats/fp16.h"
#include "host/fp16.h"

// Activations, weight and output share the dtype T: float16 runs the kernels on the tensors
// themselves; float32 and float64 are rounded to half for the kernels (activations and weight)
// and the half results widened into the output, or, where the host implementations run, handed
// to them as they are (they round and widen with the same bits). The refusals' messages are fixed
// values.
template <class T>
static void fp16_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                         int64_t batch_size, int64_t in_features, int64_t output_size) {
  c10::Device device = weight.device();
  T* out = output.data_ptr<T>();
  const T* w = weight.data_ptr<T>();
  const T* x = input.data_ptr<T>();
  if (in_features != fp16_format::tiled_width && in_features != fp16_format::plain_width) {
    throw std::runtime_error(
        "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got " +
        std::to_string(in_features));
  }
  // Only the 4096-wide kernel reads feature tiles; the 11008-wide kernel reads plain rows, which
  // the bytes of a tiled tensor are not.
  if (weight.dim() == 3 && in_features != fp16_format::tiled_width) {
    throw std::runtime_error(
        "fp16 batch forward: a weight of feature tiles [output_size / 16, in_features, 16] is "
        "read only at in_features 4096; at in_features " +
        std::to_string(in_features) + " the weight is [output_size, in_features] rows, got " +
        c10::str(weight.sizes()));
  }
  const size_t rows = static_cast<size_t>(batch_size);
  const size_t k = static_cast<size_t>(in_features);
  const size_t n = static_cast<size_t>(output_size);
  if constexpr (std::is_same_v<T, c10::Half>) {
    qlinear_xpu_kernel_fp16<c10::Half>(x, w, out, rows, k, n, device);
  } else if (host::fp16_host_reads_wide()) {
    qlinear_xpu_kernel_fp16<T>(x, w, out, rows, k, n, device);
  } else {
    at::Tensor input_half = input.to(at::kHalf);
    at::Tensor weight_half = weight.to(at::kHalf);
    at::Tensor output_half =
        at::empty({batch_size, output_size}, output.options().dtype(at::kHalf));
    qlinear_xpu_kernel_fp16<c10::Half>(input_half.data_ptr<c10::Half>(),
                                       weight_half.data_ptr<c10::Half>(),
                                       output_half.data_ptr<c10::Half>(), rows, k, n, device);
    output.copy_(output_half);
  }
}

template <class F>
void fp16_family_forward(const at::Tensor& input, const at::Tensor& weight, at::Tensor& output,
                         int64_t batch_size, int64_t in_features, int64_t output_size,
                         device_class) {
  AT_DISPATCH_FLOATING_TYPES_AND_HALF(input.scalar_type(), "fp16 batch forward", [&] {
    fp16_forward<scalar_t>(input, weight, output, batch_size, in_features, output_size);
  });
}

template void fp16_family_forward<fp16_format>(const at::Tensor&, const at::Tensor&, at::Tensor&,
                                               int64_t, int64_t, int64_t, device_class);
