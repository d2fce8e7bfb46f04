// Allocator of xpu memory: host memory aligned to 64 bytes. Every live block is registered with the
// SYCL runtime's allocation registry, so kernels with memory checks on may touch exactly the bytes
// asked for and nothing past them.
#include <atomic>
#include <cstdlib>
#include <new>

#include <c10/core/Allocator.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

#include "state.h"
#include "xpu/control.h"

namespace xpu {
namespace {

constexpr std::size_t kAlignment = 64;
std::atomic<std::size_t> g_live{0};

void free_block(void* p) {
  if (!p) return;
  hostsycl::unregister_allocation(p);
  std::free(p);
  --g_live;
}

struct allocator final : c10::Allocator {
  c10::DataPtr allocate(std::size_t n) const override {
    // The block belongs to the current device, which the caller's device guard has set.
    const c10::Device device = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU)->getDevice();
    if (n == 0) return c10::DataPtr(nullptr, nullptr, &free_block, device);
    TORCH_CHECK(n <= SIZE_MAX - kAlignment, "xpu allocation of ", n, " bytes is too large");
    const std::size_t rounded = (n + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, rounded);
    TORCH_CHECK(p, "xpu out of memory: could not allocate ", n, " bytes");
    try {
      hostsycl::register_allocation(p, n);
    } catch (...) {
      std::free(p);
      throw;
    }
    ++g_live;
    return c10::DataPtr(p, p, &free_block, device);
  }
  c10::DeleterFnPtr raw_deleter() const override { return &free_block; }
};

allocator g_allocator;

const bool g_registered = [] {
  c10::SetAllocator(c10::DeviceType::XPU, &g_allocator);
  return true;
}();

}  // namespace

namespace control {

std::size_t live_allocations() { return g_live.load(); }

bool set_memory_checks(bool on) {
  const bool old = hostsycl::memory_checks();
  hostsycl::set_memory_checks(on);
  return old;
}

}  // namespace control
}  // namespace xpu
