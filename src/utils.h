// Kernel submission shared by every kernel source file: the queue of the device's current
// stream, the submission, and the profiler record under the family's kernel name.
#pragma once

#include <functional>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/Stream.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sycl/sycl.hpp>
#include <xpu/xpu.h>

// Submits `cgf` on the queue of `device`'s current stream and records the launch under
// `name`. The stream is looked up on every call, so a launch follows the stream that is current
// when it is made. The command group runs inside the submission, so it may refer to the
// caller's locals. Internal linkage: every kernel source file has its own copy.
[[maybe_unused]]
static sycl::event submit_kernel(std::function<void(sycl::handler&)> cgf,
                                 const c10::Device& device, const char* name) {
  const c10::impl::DeviceGuardImplInterface* impl = c10::impl::getDeviceGuardImpl(device.type());
  c10::Stream stream = impl->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  sycl::event event =
      queue.submit(cgf, sycl::detail::code_location("utils.h", "submit_kernel", 25, 29));
  xpu::profiler_record(std::string(name), event);
  return event;
}

// Submits a launch of `kernel` over `range` under `name`. On the host platform in its fast
// host-kernel mode, a launch with a host implementation `host` runs that instead: the same
// record (kernel type, ranges, `slm_bytes` of local memory), the same range checks, the same
// result bits. A null `host` always runs the kernel.
template <class K, int D>
static sycl::event submit_kernel(const c10::Device& device, const char* name,
                                 sycl::nd_range<D> range, const K& kernel, uint32_t slm_bytes,
                                 std::function<void()> host) {
  std::function<void(sycl::handler&)> cgf = [&](sycl::handler& cgh) {
#ifdef HOSTSYCL_HOST_KERNELS
    if (host && sycl::detail::host_kernels() == sycl::detail::host_kernel_mode::fast) {
      cgh.host_parallel_for<K>(range, slm_bytes, std::move(host));
      return;
    }
#else
    (void)slm_bytes;
#endif
    cgh.parallel_for(range, kernel);
  };
  return submit_kernel(cgf, device, name);
}

// The same launch submitted directly on `queue` at code location `loc`, with no profiler
// record: for launchers that queue their kernel themselves.
template <class K, int D>
static sycl::event submit_kernel_at(sycl::queue& queue, const sycl::detail::code_location& loc,
                                    sycl::nd_range<D> range, const K& kernel, uint32_t slm_bytes,
                                    std::function<void()> host) {
  return queue.submit(
      [&](sycl::handler& cgh) {
#ifdef HOSTSYCL_HOST_KERNELS
        if (host && sycl::detail::host_kernels() == sycl::detail::host_kernel_mode::fast) {
          cgh.host_parallel_for<K>(range, slm_bytes, std::move(host));
          return;
        }
#else
        (void)slm_bytes;
#endif
        cgh.parallel_for(range, kernel);
      },
      loc);
}
