// Explicit-SIMD extension of the host SYCL runtime.
#pragma once

#include <sycl/sycl.hpp>

namespace sycl::ext::intel::esimd {

// Suspends the work-item until all work-items of its work-group have reached a barrier.
inline void barrier() { sycl::detail::work_group_barrier(); }

}  // namespace sycl::ext::intel::esimd

namespace sycl::ext::intel::experimental::esimd {}
