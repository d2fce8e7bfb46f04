// A launch whose work only a host implementation does, as the fp16 launcher makes it for float
// and double buffers. It compiles in a build with host implementations; in a build without them
// submit_host_work is deleted, and this file does not compile (src/tests/CMakeLists.txt builds
// it in a test and expects one or the other).
#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include "launch/submit.h"

namespace {
struct probe_kernel {};
}  // namespace

sycl::event submit_host_work_probe(const c10::Device& device) {
  return submit_host_work<probe_kernel>(
      device, sycl::detail::code_location("host_work_probe.cpp", "submit_host_work_probe", 1, 1),
      sycl::nd_range<1>(64, 64), 0, [] {});
}
