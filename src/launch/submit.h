// Kernel submission shared by every launcher: the queue of the device's current stream, the
// submission of a kernel (or, on the host platform in its fast host-kernel mode, of a host
// implementation in its place), and the profiler record under the family's kernel name.
//
// The one door to the host implementations (src/host/): the only code of the launch layer that
// names them or tests QUARVEL_HOST_KERNELS. With QUARVEL_HOST_KERNELS off the build has none: it
// includes nothing of src/host, has no include path to the host platform's own API, and every
// launch runs its kernel.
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
#include "host/fp16.h"
#include "host/launch.h"
#endif

// Whether this build has host implementations: a branch that hands a launch to them stands in
// an `if constexpr` on it, so that a build without them does not compile the branch.
inline constexpr bool host_implementations_built = QUARVEL_HOST_KERNELS != 0;

// The element types of launch buffers that only the host implementations read (the fp16
// family's float and double buffers): X(type) each, none in a build without host
// implementations, so the launchers of such buffers are instantiated only where they can run.
#if QUARVEL_HOST_KERNELS
#define QUARVEL_HOST_READ_ELEMENTS(X) X(float) X(double)
#else
#define QUARVEL_HOST_READ_ELEMENTS(X)
#endif

// Whether launches run their host implementations now (the host platform's fast host-kernel
// mode); never in a build without them.
inline bool host_implementations_run() {
#if QUARVEL_HOST_KERNELS
  return host::host_kernels_fast();
#else
  return false;
#endif
}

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

// The host implementation of an fp16 kernel launch (host::fp16_work, host/fp16.h): the kernel
// of `in_features` over `global` work-items for `input_size` rows, over buffers of `elements`
// (0: halves; 1 and 2: the float and double buffers that only the host implementations read);
// none in a build without host implementations.
inline std::function<void()> fp16_host_work([[maybe_unused]] int elements,
                                            [[maybe_unused]] size_t in_features,
                                            [[maybe_unused]] const unsigned char* weight,
                                            [[maybe_unused]] const unsigned char* input,
                                            [[maybe_unused]] unsigned char* output,
                                            [[maybe_unused]] uint64_t input_size,
                                            [[maybe_unused]] sycl::range<2> global) {
#if QUARVEL_HOST_KERNELS
  return host::fp16_work(static_cast<host::fp16_elements>(elements), in_features, weight, input,
                         output, input_size, global[0]);
#else
  return nullptr;
#endif
}

// Submits a launch of kernel type K over `range` like submit_kernel, whose work `host` does in
// either host-kernel mode: for buffers that no kernel reads, which a launcher is handed only
// while host_implementations_run(). A build without host implementations has no such launch:
// there the function is deleted, and code that would reach it does not compile.
#if QUARVEL_HOST_KERNELS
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
#else
template <class K, int D>
sycl::event submit_host_work(const c10::Device& device, const sycl::detail::code_location& location,
                             sycl::nd_range<D> range, uint32_t slm_bytes,
                             std::function<void()> host) = delete;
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
