// The launchers of the batch-kernel families and the one list of their instances. Included by
// the files that instantiate the tables (one per format and activation type).
//
// Each family has a launcher template named after its format,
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

#include "formats/fp8_e4m3.h"
#include "formats/fp8_e5m2.h"
#include "formats/q4_0.h"
#include "formats/q4_0_woq.h"
#include "formats/q4_1.h"
#include "host/decoders/fp8_e4m3.h"
#include "host/decoders/fp8_e5m2.h"
#include "host/decoders/q4_0.h"
#include "host/decoders/q4_0_woq.h"
#include "host/decoders/q4_1.h"
#include "host/launch.h"
#include "kernels/batch_kernel.h"
#include "launch/batch_tables.h"
#include "launch/submit.h"

// The launch of batch kernel K (a kernels::batch_kernel) written as `kernel`: checks the
// launcher's preconditions, then queues output_size work-items (rounded up to whole work-groups
// of QK) on the current stream of `device`, recorded under `name`. In the fast host-kernel mode
// the lane-strided host implementation does the launch's work (host/launch.h).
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
  submit_kernel(device, name, range, kernel, K::slm_bytes, [args] {
    host::strided_launch<typename K::format, typename K::activation, K::lanes>(args);
  });
}

// The launcher of each format. The profiler names are fixed values of the records; both fp8
// families record under "fp8_e5m2 batch forward kernel".
template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
void vec_q4_0_batch_kernel(const kernels::batch_args& args, c10::Device device) {
  using K = kernels::batch_kernel<q4_0_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>;
  launch_batch<K>(args, device, "q4_0 batch forward kernel",
                  [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
void vec_q4_1_batch_kernel(const kernels::batch_args& args, c10::Device device) {
  using K = kernels::batch_kernel<q4_1_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>;
  launch_batch<K>(args, device, "q4_1 batch forward kernel",
                  [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
void vec_q4_0_woq_batch_kernel(const kernels::batch_args& args, c10::Device device) {
  using K = kernels::batch_kernel<q4_0_woq_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>;
  launch_batch<K>(args, device, "q4_0_woq batch forward kernel",
                  [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
void vec_fp8_e4m3_batch_kernel(const kernels::batch_args& args, c10::Device device) {
  using K = kernels::batch_kernel<fp8_e4m3_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>;
  launch_batch<K>(args, device, "fp8_e5m2 batch forward kernel",
                  [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int MS, int BS, int VL, int RS, int QK, bool USE_SLM, bool USE_LSC>
void vec_fp8_e5m2_batch_kernel(const kernels::batch_args& args, c10::Device device) {
  using K = kernels::batch_kernel<fp8_e5m2_format, T, MS, BS, VL, RS, QK, USE_SLM, USE_LSC>;
  launch_batch<K>(args, device, "fp8_e5m2 batch forward kernel",
                  [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

// The launcher template of each format, as instances of it: at<T, MS, BS, VL, RS, QK, USE_SLM,
// USE_LSC>.
template <class F>
struct batch_launcher_of;
template <>
struct batch_launcher_of<q4_0_format> {
  template <class T, auto... P>
  static constexpr batch_launcher at = &vec_q4_0_batch_kernel<T, P...>;
};
template <>
struct batch_launcher_of<q4_1_format> {
  template <class T, auto... P>
  static constexpr batch_launcher at = &vec_q4_1_batch_kernel<T, P...>;
};
template <>
struct batch_launcher_of<q4_0_woq_format> {
  template <class T, auto... P>
  static constexpr batch_launcher at = &vec_q4_0_woq_batch_kernel<T, P...>;
};
template <>
struct batch_launcher_of<fp8_e4m3_format> {
  template <class T, auto... P>
  static constexpr batch_launcher at = &vec_fp8_e4m3_batch_kernel<T, P...>;
};
template <>
struct batch_launcher_of<fp8_e5m2_format> {
  template <class T, auto... P>
  static constexpr batch_launcher at = &vec_fp8_e5m2_batch_kernel<T, P...>;
};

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
