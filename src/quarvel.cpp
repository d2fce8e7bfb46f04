// batch_forward, its size derivation, the two path conditions, the device classification and the
// common-path entry. The module definition is in module.cpp.
//
// A call finds its format's entry once (find_format, launch/dispatchers.h) and hands it down:
// the path conditions, the checks and both entries read what they need of the format from it.
#include "quarvel.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <ATen/ATen.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <torch/csrc/autograd/generated/variable_factories.h>

#include <sycl/sycl.hpp>
#include <xpu/xpu.h>

#include "device_class.h"
#include "formats.h"
#include "formats/fp16.h"
#include "launch/dispatchers.h"
#include "launch/tiled_dispatch.h"

// The condition of the tiled path, for the entry of the call's format (null: no format of the
// list).
static bool new_path_supported(int64_t batch_size, int64_t in_features, int64_t output_size,
                               const format_entry* format) {
  return batch_size >= 9 && batch_size <= 64 && in_features % 256 == 0 && output_size % 64 == 0 &&
         format != nullptr && format->format->tiled;
}

// The condition of the common path, for the entry of the call's format (null: no format of the
// list) on a GPU of class `cls`.
static bool common_path_supported(int64_t batch_size, int64_t in_features, int64_t output_size,
                                  const format_entry* format, device_class cls) {
  if (batch_size > 48) return false;
  if (in_features % 128 != 0) return false;
  if (format == nullptr) return false;
  if (format->format->family == kernel_family::batch) return true;
  // The vector and fp16 families step through 256 input features at a time and serve whole
  // work-groups of 32 output features.
  return in_features % 256 == 0 && output_size % 32 == 0 && cls != device_class::uhd_iris &&
         cls != device_class::other_gpu;
}

// The device class of the GPU that serves the device's current stream.
device_class classify_device(const c10::Device& device) {
  const c10::impl::DeviceGuardImplInterface* impl = c10::impl::getDeviceGuardImpl(device.type());
  c10::Stream stream = impl->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  const std::string name = queue.get_device().get_info<sycl::info::device::name>();
  auto has = [&name](const char* s) { return name.find(s) != std::string::npos; };
  if (has("Data Center GPU Max")) return device_class::data_center_max;
  if (has("Arc(TM) A")) return device_class::arc_a_flex;
  if (has("Data Center GPU Flex")) return device_class::arc_a_flex;
  if (has("Arc(TM)")) {
    const uint32_t width =
        queue.get_device().get_info<sycl::ext::intel::info::device::gpu_eu_simd_width>();
    return width == 8 ? device_class::arc_simd8 : device_class::arc_other;
  }
  if (has("UHD") || has("Iris")) return device_class::uhd_iris;
  const uint32_t id = queue.get_device().get_info<sycl::ext::intel::info::device::device_id>();
  if ((id & ~0x80u) == 0x7D51) return device_class::id_7d51;
  if (id == 0x7D41 || id == 0x7D67 || id == 0xB640) return device_class::arc_simd8;
  return device_class::other_gpu;
}

// The entry of the common path: the output [batch_size, output_size] in the activations' dtype,
// filled by the dispatcher of the call's format.
static at::Tensor batch_forward_common(at::Tensor input, at::Tensor weight, int64_t batch_size,
                                       int64_t in_features, int64_t output_size,
                                       const format_entry& format, device_class cls) {
  at::Tensor output = torch::empty({batch_size, output_size},
                                   at::TensorOptions().device(input.device()).dtype(input.dtype()));
  format.dispatch(input, weight, output, batch_size, in_features, output_size, cls);
  return output;
}

// The refusals of batch_forward. Their messages are fixed values.
[[noreturn]] static void unsupported_condition(int64_t qtype, int64_t batch_size) {
  throw std::runtime_error("Unsupported condition for batch forward, qtype: " +
                           std::to_string(qtype) + ", batch size: " + std::to_string(batch_size));
}

[[noreturn]] static void refuse(const std::string& what) {
  throw std::runtime_error("batch_forward: " + what);
}

// A weight dense on the activations' device, starting at a multiple of `alignment` bytes.
static void check_placement(const at::Tensor& input, const at::Tensor& weight,
                            uintptr_t alignment) {
  if (!weight.is_contiguous()) refuse("weight must be contiguous");
  if (weight.device() != input.device()) {
    refuse("weight is on " + weight.device().str() + ", the input on " + input.device().str() +
           "; both must be on the same device");
  }
  if (reinterpret_cast<uintptr_t>(weight.data_ptr()) % alignment != 0) {
    refuse("weight data must start at a " + std::to_string(alignment) + "-byte aligned address");
  }
}

// The kernels take int sizes and round output_size up to a multiple of 64 in int arithmetic.
static constexpr int64_t max_in_features = INT32_MAX;
static constexpr int64_t max_output_size = INT32_MAX - 63;

// What the kernels need of a call that a path has taken: sizes within their int parameters, the
// weight bytes (or the fp16 weight's elements) as one run on the activations' device, aligned
// weight; refused otherwise. A weight of another dtype is left to the typed accessor of the
// entry, whose error comes first.
static void check_call(const at::Tensor& input, const at::Tensor& weight, int64_t in_features,
                       int64_t output_size, const format_record& format) {
  if (in_features > max_in_features) {
    refuse("in_features " + std::to_string(in_features) + " exceeds the kernels' limit of " +
           std::to_string(max_in_features));
  }
  if (output_size > max_output_size) {
    refuse("output size " + std::to_string(output_size) + " exceeds the kernels' limit of " +
           std::to_string(max_output_size));
  }
  const bool fp16_family = format.family == kernel_family::fp16;
  if (!fp16_family && weight.scalar_type() == at::ScalarType::Byte) {
    if (weight.dim() != 1) {
      refuse("weight must be a 1-D tensor of bytes, got " + std::to_string(weight.dim()) +
             " dimensions");
    }
    check_placement(input, weight, 16);
  }
  if (fp16_family && weight.scalar_type() == input.scalar_type()) {
    // fp16 weights: [output_size, in_features], or output_size / 16 tiles of [in_features][16],
    // dense on the activations' device; the kernels read them in 32-bit words.
    const bool rows = weight.dim() == 2 && weight.size(1) == in_features;
    const bool tiles = weight.dim() == 3 && weight.size(1) == in_features &&
                       weight.size(2) == fp16_format::tile_features;
    if (!rows && !tiles) {
      refuse(
          "fp16 weight must be [output_size, in_features] or [output_size / 16, "
          "in_features, 16] with in_features " +
          std::to_string(in_features) + ", got " + c10::str(weight.sizes()));
    }
    check_placement(input, weight, 4);
  }
}

// The activations as the kernels read them: dense rows starting at a multiple of 16 bytes; a
// dense copy of them where they are not.
static at::Tensor dense_aligned_input(const at::Tensor& input) {
  if (input.is_contiguous() && reinterpret_cast<uintptr_t>(input.data_ptr()) % 16 == 0) {
    return input;
  }
  return input.clone(at::MemoryFormat::Contiguous);
}

at::Tensor batch_forward(at::Tensor input, at::Tensor weight, int64_t qtype) {
  const int64_t batch_size = input.size(0);
  const int64_t in_features = input.size(1);
  const format_entry* format = find_format(qtype);
  int64_t output_size;
  if (format != nullptr && format->format->family == kernel_family::fp16) {
    output_size = weight.dim() < 3 ? weight.size(0) : weight.size(0) * weight.size(2);
  } else {
    const uint64_t bytes = static_cast<uint64_t>(weight.size(0));
    if (qtype < 0 || qtype > max_qtype || qtype_block_bytes[qtype] == 0 || in_features == 0) {
      unsupported_condition(qtype, batch_size);
    }
    const uint64_t weights = bytes / qtype_block_bytes[qtype] *
                             static_cast<uint64_t>(static_cast<int64_t>(qtype_block_size[qtype]));
    output_size = static_cast<int64_t>(weights / static_cast<uint64_t>(in_features));
  }
  if (input.dim() != 2) {
    refuse("input must be a 2-D tensor, got " + std::to_string(input.dim()) + " dimensions");
  }
  if (input.device().type() != c10::DeviceType::XPU) {
    refuse("input must be on an xpu device, got " + input.device().str());
  }
  const device_class cls = classify_device(input.device());
  if (new_path_supported(batch_size, in_features, output_size, format)) {
    check_call(input, weight, in_features, output_size, *format->format);
    return batch_forward_new(dense_aligned_input(input), weight, batch_size, in_features,
                             output_size, *format, cls);
  }
  if (common_path_supported(batch_size, in_features, output_size, format, cls)) {
    check_call(input, weight, in_features, output_size, *format->format);
    return batch_forward_common(dense_aligned_input(input), weight, batch_size, in_features,
                                output_size, *format, cls);
  }
  unsupported_condition(qtype, batch_size);
}
