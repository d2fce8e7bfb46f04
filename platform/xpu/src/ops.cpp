// Operators of the xpu dispatch key. xpu memory is host memory, so copies work on CPU tensors that
// alias the xpu storage; fill_ and zero_ run the fill kernel on the current stream's queue; every
// other operator goes through PyTorch's boxed CPU fallback.
#include <cstring>

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <ATen/native/CPUFallback.h>
#include <ATen/ops/_reshape_alias_native.h>
#include <ATen/ops/as_strided_native.h>
#include <ATen/ops/unfold_native.h>
#include <ATen/ops/view_as_complex_native.h>
#include <ATen/ops/view_as_real_native.h>
#include <ATen/ops/view_native.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <torch/library.h>

#include "fill.h"
#include "xpu/xpu.h"

namespace xpu {
namespace {

c10::Allocator* xpu_allocator() { return c10::GetAllocator(c10::DeviceType::XPU); }

const c10::DispatchKeySet kXpuKeys(c10::DispatchKey::XPU);

void check_factory_args(c10::optional<c10::Layout> layout, c10::optional<c10::Device> device,
                        c10::optional<bool> pin_memory) {
  TORCH_CHECK(!layout || *layout == c10::Layout::Strided,
              "xpu tensors support only the strided layout, got ", *layout);
  TORCH_CHECK(!device || device->type() == c10::DeviceType::XPU, "expected an xpu device, got ",
              *device);
  TORCH_CHECK(!pin_memory || !*pin_memory, "xpu tensors cannot be pinned");
}

at::Tensor empty_memory_format(at::IntArrayRef size, c10::optional<at::ScalarType> dtype,
                               c10::optional<c10::Layout> layout, c10::optional<c10::Device> device,
                               c10::optional<bool> pin_memory,
                               c10::optional<c10::MemoryFormat> memory_format) {
  check_factory_args(layout, device, pin_memory);
  c10::DeviceGuard guard(device.value_or(c10::Device(c10::DeviceType::XPU)));
  return at::detail::empty_generic(size, xpu_allocator(), kXpuKeys,
                                   dtype.value_or(at::get_default_dtype_as_scalartype()),
                                   memory_format);
}

at::Tensor empty_strided(at::IntArrayRef size, at::IntArrayRef stride,
                         c10::optional<at::ScalarType> dtype, c10::optional<c10::Layout> layout,
                         c10::optional<c10::Device> device, c10::optional<bool> pin_memory) {
  check_factory_args(layout, device, pin_memory);
  c10::DeviceGuard guard(device.value_or(c10::Device(c10::DeviceType::XPU)));
  return at::detail::empty_strided_generic(size, stride, xpu_allocator(), kXpuKeys,
                                           dtype.value_or(at::get_default_dtype_as_scalartype()));
}

// A CPU tensor over the same bytes as `t` (which may already be a CPU tensor).
at::Tensor host_alias(const at::Tensor& t) {
  if (t.device().is_cpu()) return t;
  TORCH_CHECK(t.device().type() == c10::DeviceType::XPU, "xpu copy: unsupported device ",
              t.device());
  return at::from_blob(t.data_ptr(), t.sizes(), t.strides(),
                       at::TensorOptions().dtype(t.dtype()).device(c10::kCPU));
}

at::Tensor copy_from(const at::Tensor& self, const at::Tensor& dst, bool /*non_blocking*/) {
  // Kernels finish inside submit, so the source is complete and the copy is done on return.
  if (dst.numel() == 0) return dst;
  host_alias(dst).copy_(host_alias(self));
  return dst;
}

at::Tensor copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
  if (dst.sizes() != self.sizes()) dst.resize_(self.sizes());
  return copy_from(self, dst, false);
}

at::Tensor as_strided(const at::Tensor& self, at::IntArrayRef size, at::IntArrayRef stride,
                      c10::optional<int64_t> storage_offset) {
  return at::native::as_strided_tensorimpl(self, size, stride, storage_offset);
}

// The views below share the storage; through the CPU fallback they would become copies.
at::Tensor view(const at::Tensor& self, at::IntArrayRef size) {
  return at::native::view(self, size);
}

at::Tensor reshape_alias(const at::Tensor& self, at::IntArrayRef size, at::IntArrayRef stride) {
  return at::native::_reshape_alias(self, size, stride);
}

at::Tensor unfold(const at::Tensor& self, int64_t dimension, int64_t size, int64_t step) {
  return at::native::unfold(self, dimension, size, step);
}

at::Tensor view_as_real(const at::Tensor& self) { return at::native::view_as_real(self); }

at::Tensor view_as_complex(const at::Tensor& self) { return at::native::view_as_complex(self); }

// Resizes to a contiguous layout of `size` (or the given memory format), growing the storage with
// the xpu allocator of the tensor's device and keeping the old bytes.
const at::Tensor& resize_(const at::Tensor& self, at::IntArrayRef size,
                          c10::optional<c10::MemoryFormat> memory_format) {
  TORCH_CHECK(!self.has_names(), "resize_ of named xpu tensors is not supported");
  at::detail::check_size_nonnegative(size);
  auto* impl = self.unsafeGetTensorImpl();
  impl->set_sizes_contiguous(size);
  const auto format = memory_format.value_or(c10::MemoryFormat::Contiguous);
  if (format != c10::MemoryFormat::Contiguous) {
    TORCH_CHECK(format != c10::MemoryFormat::Preserve, "resize_: unsupported memory format ",
                format);
    impl->empty_tensor_restride(format);
  }
  const std::size_t needed =
      impl->numel() == 0
          ? 0
          : at::detail::computeStorageNbytes(self.sizes(), self.strides(), self.dtype().itemsize(),
                                             impl->storage_offset());
  const c10::Storage& storage = impl->storage();
  if (needed > storage.nbytes()) {
    TORCH_CHECK(storage.resizable(), "Trying to resize storage that is not resizable");
    c10::DeviceGuard guard(self.device());
    c10::DataPtr fresh = xpu_allocator()->allocate(needed);
    if (storage.nbytes() > 0) std::memcpy(fresh.get(), storage.data(), storage.nbytes());
    c10::StorageImpl* s = storage.unsafeGetStorageImpl();
    s->set_data_ptr_noswap(std::move(fresh));
    s->set_nbytes(needed);
  }
  return self;
}

at::Tensor& fill_scalar(at::Tensor& self, const at::Scalar& value) {
  TORCH_CHECK(!self.is_quantized(), "fill_ of quantized xpu tensors is not supported");
  if (self.numel() == 0) return self;
  // The value as one element of the tensor's type; the kernel repeats its bytes.
  const at::Tensor element = at::scalar_tensor(value, at::TensorOptions().dtype(self.dtype()));
  const std::size_t size = self.dtype().itemsize();
  TORCH_CHECK(detail::kFillPattern % size == 0, "fill_: unsupported element size ", size);
  uint8_t pattern[detail::kFillPattern];
  for (std::size_t i = 0; i < detail::kFillPattern; i += size)
    std::memcpy(pattern + i, element.data_ptr(), size);

  // Broadcast dimensions (stride 0) repeat the same elements: fill them once.
  at::Tensor target = self;
  for (int64_t d = 0; d < self.dim(); ++d)
    if (self.stride(d) == 0) target = target.narrow(d, 0, 1);

  c10::DeviceGuard guard(self.device());
  auto fill_dense = [&](const at::Tensor& t) {
    c10::Stream stream = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU)->getStream(t.device());
    sycl::event e =
        detail::fill_bytes(get_queue_from_stream(stream), t.data_ptr(), t.numel() * size, pattern);
    profiler_record("fill kernel", e);
  };
  if (target.is_non_overlapping_and_dense()) {
    fill_dense(target);
  } else {
    at::Tensor dense = at::empty(target.sizes(), target.options());
    fill_dense(dense);
    host_alias(target).copy_(host_alias(dense));
  }
  return self;
}

at::Tensor& zero_(at::Tensor& self) { return fill_scalar(self, 0); }

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("empty.memory_format", TORCH_FN(empty_memory_format));
  m.impl("empty_strided", TORCH_FN(empty_strided));
  m.impl("_copy_from", TORCH_FN(copy_from));
  m.impl("_copy_from_and_resize", TORCH_FN(copy_from_and_resize));
  m.impl("as_strided", TORCH_FN(as_strided));
  m.impl("view", TORCH_FN(view));
  m.impl("_reshape_alias", TORCH_FN(reshape_alias));
  m.impl("unfold", TORCH_FN(unfold));
  m.impl("view_as_real", TORCH_FN(view_as_real));
  m.impl("view_as_complex", TORCH_FN(view_as_complex));
  m.impl("resize_", TORCH_FN(resize_));
  m.impl("fill_.Scalar", TORCH_FN(fill_scalar));
  m.impl("zero_", TORCH_FN(zero_));
}

TORCH_LIBRARY_IMPL(_, XPU, m) {
  m.fallback(torch::CppFunction::makeFromBoxedFunction<&at::native::cpu_fallback>());
}

}  // namespace
}  // namespace xpu
