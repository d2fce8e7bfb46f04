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

// Runs body(ctx, i) for every i in [0, count) on the pool's threads and the calling thread;
// returns when all have returned. body must not throw.
void parallel_run(long long count, void (*body)(void*, long long), void* ctx);

}  // namespace sycl::detail
