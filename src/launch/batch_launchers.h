// The launchers of the batch-kernel families and the one list of their instances. Included by
// the format's instance sources, which instantiate the tables (one per format and activation
// type) and include the format's header before it.
//
// Each format has a launcher template, named in its record (launch/batch_tables.h),
//   vec_<format>_batch_kernel<T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>,
// in which the kernel lambda is written: a launch's kernel type name starts with the launcher's
// instance, which is how records name it. Everything else of a launch is the family's shared
// launch_batch.
#pragma once

#include <cassert>
#include <cstdint>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "kernels/batch_kernel.h"
#include "launch/batch_tables.h"
#include "launch/submit.h"

// The launch of batch kernel K (a kernels::batch_kernel) written as `kernel`: checks the
// launcher's preconditions, then queues output_size work-items (rounded up to whole work-groups
// of QK) on the current stream of `device`, recorded under `name`. In the fast host-kernel mode
// the lane-strided host implementation does the launch's work (host_work, launch/submit.h).
template <class K, class Kernel>
void launch_batch(const kernels::batch_args& args, c10::Device device, const char* name,
                  const Kernel& kernel) {
  [[maybe_unused]] const int nb = args.in_features / K::QK;
  assert(nb % K::BS == 0);
  assert(args.input_size <= K::RS);
  if constexpr (K::format::scale_bytes == 0) {
    assert(args.scales == nullptr);
  }
  const sycl::nd_range<1> range(
      sycl::range<1>(static_cast<size_t>((args.output_size + K::QK - 1) / K::QK * K::QK)),
      sycl::range<1>(K::QK));
  submit_kernel(device, name, range, kernel, K::slm_bytes, host_work<K>(args));
}

// The launcher of each format and its mapping batch_launcher_of<F>: the launcher template as
// instances of it, at<T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>. The launcher's name and the
// profiler name are the fixed values of the format's record.
template <class F>
struct batch_launcher_of;
#define QUARVEL_BATCH_LAUNCHER(format, launcher, name, ms, r32, r16)                           \
  template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>       \
  void launcher(const kernels::batch_args& args, c10::Device device) {                         \
    using K = kernels::batch_kernel<format##_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>; \
    launch_batch<K>(args, device, name,                                                        \
                    [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });         \
  }                                                                                            \
  template <>                                                                                  \
  struct batch_launcher_of<format##_format> {                                                  \
    template <class T, auto... P>                                                              \
    static constexpr batch_launcher at = &launcher<T, P...>;                                   \
  };
QUARVEL_BATCH_FORMATS(QUARVEL_BATCH_LAUNCHER)
#undef QUARVEL_BATCH_LAUNCHER

// The one list of instances of a family (BS 2, QK 64 throughout), for format F and activation
// type T, in the order of batch_launchers.
template <class F, class T, int... I32, int... I16>
constexpr typename batch_table<F, T>::set_type make_batch_table(
    std::integer_sequence<int, I32...>, std::integer_sequence<int, I16...>) {
  using L = batch_launcher_of<F>;
  constexpr int MS = batch_instances<F>::MS;
  return {
      {L::template at<T, MS, 2, 32, I32 + 1, 64, false, false>...},
      {L::template at<T, MS, 2, 16, I16 + 1, 64, false, true>...},
      L::template at<T, MS, 2, 32, 48, 64, true, false>,
      L::template at<T, MS, 2, 16, 48, 64, true, true>,
      L::template at<T, MS, 2, 16, 48, 64, true, false>,
  };
}

template <class F, class T>
constinit const typename batch_table<F, T>::set_type batch_table<F, T>::set =
    make_batch_table<F, T>(std::make_integer_sequence<int, batch_instances<F>::R32>{},
                           std::make_integer_sequence<int, batch_instances<F>::R16>{});
