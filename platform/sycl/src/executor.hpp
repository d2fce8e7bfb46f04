// Internal interfaces between the runtime's translation units.
#pragma once

#include <sycl/sycl.hpp>

#include <memory>
#include <vector>

namespace sycl::detail {

// The live allocations at one moment, sorted by start address.
struct allocation_snapshot {
  struct range {
    uintptr_t begin;
    uintptr_t end;
  };
  std::vector<range> ranges;
  // The allocation that holds all of [p, p + bytes), or null.
  const range* find(uintptr_t p, size_t bytes) const;
};

std::shared_ptr<const allocation_snapshot> current_allocations();

// Runs every work-item of the launch (or its host implementation); throws sycl::exception
// naming the kernel on any failure. Returns the local memory the kernel declared per
// work-group.
uint32_t run_kernel(const kernel_launch& launch);

}  // namespace sycl::detail
