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
