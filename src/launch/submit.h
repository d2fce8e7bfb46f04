// Kernel submission shared by every launcher: the queue of the device's current stream, the
// submission of a kernel (or, on the host platform in its fast host-kernel mode, of a host
// implementation in its place), and the profiler record under the family's kernel name.
//
// The one door to the host implementations (src/host/): with QUARVEL_HOST_KERNELS off the build
// has none, includes nothing of src/host and every launch runs its kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <c10/core/Device.h>
#include <c10/core/Stream.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sycl/sycl.hpp>
#include <xpu/xpu.h>

#if QUARVEL_HOST_KERNELS
#include "host/launch.h"
#endif

// The host implementation of a launch of kernel K with the arguments `args` (host::launch<K>,
// host/launch.h), for submit_kernel; none in a build without host implementations.
template <class K, class Args>
std::function<void()> host_work(const Args& args) {
#if QUARVEL_HOST_KERNELS
  return [args] { host::launch<K>(args); };
#else
  (void)args;
  return nullptr;
#endif
}

// Submits a launch of `kernel` over `range` on the queue of `device`'s current stream, under the
// code location `location`, without a profiler record. The stream is looked up on every call,
// so a launch follows the stream that is current when it is made. On the host platform in its
// fast host-kernel mode, a launch with a host implementation `host` runs that instead: the same
// kernel type, ranges, `slm_bytes` of local memory (what the kernel declares), range checks and
// result bits. A null `host` (every `host` in a build without host implementations) runs the
// kernel.
template <class K, int D>
sycl::event submit_kernel(const c10::Device& device, const sycl::detail::code_location& location,
                          sycl::nd_range<D> range, const K& kernel, uint32_t slm_bytes,
                          std::function<void()> host) {
  const c10::impl::DeviceGuardImplInterface* impl = c10::impl::getDeviceGuardImpl(device.type());
  c10::Stream stream = impl->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  return queue.submit(
      [&](sycl::handler& cgh) {
#if QUARVEL_HOST_KERNELS
        if (host && host::submit_in_place<K>(cgh, range, slm_bytes, host)) return;
#else
        (void)slm_bytes;
        (void)host;
#endif
        cgh.parallel_for(range, kernel);
      },
      location);
}

#if QUARVEL_HOST_KERNELS
// Submits a launch of kernel type K over `range` like submit_kernel, whose work `host` does in
// either host-kernel mode: for buffers that no kernel reads.
template <class K, int D>
sycl::event submit_host_work(const c10::Device& device, const sycl::detail::code_location& location,
                             sycl::nd_range<D> range, uint32_t slm_bytes,
                             std::function<void()> host) {
  const c10::impl::DeviceGuardImplInterface* impl = c10::impl::getDeviceGuardImpl(device.type());
  c10::Stream stream = impl->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  return queue.submit(
      [&](sycl::handler& cgh) { host::submit_host_work<K>(cgh, range, slm_bytes, host); },
      location);
}
#endif

// The same, recorded under the profiler name `name`.
template <class K, int D>
sycl::event submit_kernel(const c10::Device& device, const char* name, sycl::nd_range<D> range,
                          const K& kernel, uint32_t slm_bytes, std::function<void()> host) {
  // Every recorded launch carries this code location: a fixed value of the record, not where
  // this code sits.
  const sycl::detail::code_location location("utils.h", "submit_kernel", 25, 29);
  sycl::event event = submit_kernel(device, location, range, kernel, slm_bytes, std::move(host));
  xpu::profiler_record(std::string(name), event);
  return event;
}
