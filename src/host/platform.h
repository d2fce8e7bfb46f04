// The host platform's own calls, which no real SYCL toolchain has (<hostsycl/host.hpp>): the
// pool loop that the host implementations run their work on, the host engine, the host-kernel
// mode, and the submission of a host implementation in a kernel's place. src/host is the only
// code of the module that includes that header; it is compiled only in a build with host
// implementations (QUARVEL_HOST_KERNELS on, the default), whose targets alone have its include
// path.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

namespace host {

// Runs body(i) for i in [0, count) on the platform's thread pool and the calling thread,
// indices claimed one at a time (so uneven items balance and no core idles at the end).
// body must not throw.
template <class F>
inline void parallel_for(int64_t count, const F& body) {
  hostsycl::parallel_run(
      count, [](void* ctx, long long i) { (*static_cast<const F*>(ctx))(static_cast<int64_t>(i)); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// The host engine in use (hostsycl::host_isa, selected once): the index of its entry in a
// table of one entry per engine (host/entries.h).
inline int host_engine() { return static_cast<int>(hostsycl::host_isa()); }

// Whether launches run their host implementations (the fast host-kernel mode).
inline bool host_kernels_fast() {
  return hostsycl::host_kernels() == hostsycl::host_kernel_mode::fast;
}

// In the fast host-kernel mode, puts on `cgh` a launch of kernel type K over `range` whose work
// `work` does in place of K's work-items, recorded and checked as K's own launch would be, with
// `slm_bytes` of local memory (what K declares); true then. In the esimd mode it puts nothing and
// returns false, and the caller submits the kernel.
template <class K, int D>
bool submit_in_place(sycl::handler& cgh, sycl::nd_range<D> range, uint32_t slm_bytes,
                     std::function<void()>& work) {
  if (!host_kernels_fast()) return false;
  hostsycl::host_parallel_for<K>(cgh, range, slm_bytes, std::move(work));
  return true;
}

// Puts on `cgh` a launch of kernel type K over `range` whose work `work` does, in either mode:
// for launches whose buffers only the host implementation can read.
template <class K, int D>
void submit_host_work(sycl::handler& cgh, sycl::nd_range<D> range, uint32_t slm_bytes,
                      std::function<void()>& work) {
  hostsycl::host_parallel_for<K>(cgh, range, slm_bytes, std::move(work));
}

}  // namespace host
