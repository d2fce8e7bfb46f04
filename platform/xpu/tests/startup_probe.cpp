// What the xpu device's start-up made of this process's settings, one line a fact: the start-up's
// error, what a launch's queue lookup then does, the devices, the host-kernel mode and the host
// engine (the last two only when the start-up succeeded). startup_test.cpp runs it with each
// setting in its environment.
#include <cstdio>
#include <exception>
#include <string>

#include <c10/core/Stream.h>
#include <c10/util/Exception.h>
#include <hostsycl/host.hpp>

#include "xpu/control.h"
#include "xpu/startup.h"
#include "xpu/xpu.h"

int main() {
  const std::string& error = xpu::startup_error();
  std::printf("startup: %s\n", error.c_str());
  try {
    xpu::get_queue_from_stream(
        c10::Stream(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::XPU, 0)));
    std::printf("queue: ok\n");
  } catch (const c10::Error& e) {
    std::printf("queue: %s\n", e.what_without_backtrace());
  }
  std::printf("devices:");
  for (int i = 0; i < xpu::control::device_count(); ++i) {
    const auto p = xpu::control::get_device_properties(i);
    std::printf(" [%s, %u, %u]", p.name.c_str(), p.eu_simd_width, p.device_id);
  }
  std::printf("\n");
  if (!error.empty()) return 0;
  try {
    const bool fast = hostsycl::host_kernels() == hostsycl::host_kernel_mode::fast;
    std::printf("kernels: %s\nisa: %s\n", fast ? "fast" : "esimd",
                hostsycl::isa_name(hostsycl::host_isa()));
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
  }
  return 0;
}
