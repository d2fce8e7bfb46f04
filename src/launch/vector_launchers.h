// The launchers of the vector-kernel families and the one list of their instances. Included by
// the files that instantiate the tables (one per format and activation type).
//
// Each family has launcher templates named after its format, in which the kernel lambda is
// written: vector_forward_kernel_<format><T, TAIL, VS, SBS> (generic form) and, for the formats
// of 64-weight blocks, vector_forward_kernel_<format>_mtl<T, BATCH, SBS, GS> (exact-row form). A
// launch's kernel type name starts with the launcher's instance, which is how records name it.
// Everything else of a launch is the family's shared launch_vector.
#pragma once

#include <cassert>
#include <cstdint>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "host/decoders/fp4.h"
#include "host/decoders/fp6.h"
#include "host/decoders/q4_k.h"
#include "host/decoders/q6_k.h"
#include "host/decoders/q8_0.h"
#include "host/launch.h"
#include "kernels/vector_kernel.h"
#include "launch/submit.h"
#include "launch/vector_tables.h"

// The launch of vector kernel K (a kernels::vector_generic_kernel or
// kernels::vector_exact_rows_kernel) written as `kernel`: checks the launcher's preconditions,
// then queues output_size work-items in work-groups of the form's size on the current stream of
// `device`. In the fast host-kernel mode the form's host implementation does the launch's work
// (host/launch.h).
template <class K, class Kernel>
void launch_vector(const kernels::vector_args<typename K::format>& args, c10::Device device,
                   const Kernel& kernel) {
  [[maybe_unused]] const uint64_t nb = args.in_features / 64;
  uint64_t group_size = 0;
  if constexpr (K::exact_rows) {
    // The row count and the run-time work-group size of the arguments are not read.
    group_size = K::GS;
    assert(nb % K::SBS == 0);
    assert(args.output_size % K::GS == 0);
  } else {
    group_size = args.group_size;
    if constexpr (!K::format::super_blocks) {
      assert(nb % K::SBS == 0);
      assert(args.group_size % K::SBS == 0);
    }
    assert(args.output_size % args.group_size == 0);
    assert(args.input_size <= 64);
    assert((args.input_size - K::TAIL) % K::VS == 0);
  }
  const sycl::nd_range<1> range(sycl::range<1>(args.output_size), sycl::range<1>(group_size));
  // The exact-row form's host implementation takes its row count from the instance.
  constexpr int host_rows = [] {
    if constexpr (K::exact_rows) return K::BATCH;
    return 0;
  }();
  // The profiler name of every vector-kernel launch: a fixed value of the records.
  submit_kernel(device, "batch forward kernel", range, kernel, K::slm_bytes, [args] {
    host::vector_launch<typename K::format, typename K::activation, host_rows>(args);
  });
}

// The launchers of each format.
template <class T, int TAIL, int VS, int SBS>
void vector_forward_kernel_q8_0(const kernels::vector_args<q8_0_format>& args, c10::Device device) {
  using K = kernels::vector_generic_kernel<q8_0_format, T, TAIL, VS, SBS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int BATCH, int SBS, int GS>
void vector_forward_kernel_q8_0_mtl(const kernels::vector_args<q8_0_format>& args,
                                    c10::Device device) {
  using K = kernels::vector_exact_rows_kernel<q8_0_format, T, BATCH, SBS, GS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int TAIL, int VS, int SBS>
void vector_forward_kernel_fp4(const kernels::vector_args<fp4_format>& args, c10::Device device) {
  using K = kernels::vector_generic_kernel<fp4_format, T, TAIL, VS, SBS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int BATCH, int SBS, int GS>
void vector_forward_kernel_fp4_mtl(const kernels::vector_args<fp4_format>& args,
                                   c10::Device device) {
  using K = kernels::vector_exact_rows_kernel<fp4_format, T, BATCH, SBS, GS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int TAIL, int VS, int SBS>
void vector_forward_kernel_fp6(const kernels::vector_args<fp6_format>& args, c10::Device device) {
  using K = kernels::vector_generic_kernel<fp6_format, T, TAIL, VS, SBS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int BATCH, int SBS, int GS>
void vector_forward_kernel_fp6_mtl(const kernels::vector_args<fp6_format>& args,
                                   c10::Device device) {
  using K = kernels::vector_exact_rows_kernel<fp6_format, T, BATCH, SBS, GS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int TAIL, int VS, int SBS>
void vector_forward_kernel_q4_k(const kernels::vector_args<q4_k_format>& args, c10::Device device) {
  using K = kernels::vector_generic_kernel<q4_k_format, T, TAIL, VS, SBS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

template <class T, int TAIL, int VS, int SBS>
void vector_forward_kernel_q6_k(const kernels::vector_args<q6_k_format>& args, c10::Device device) {
  using K = kernels::vector_generic_kernel<q6_k_format, T, TAIL, VS, SBS>;
  launch_vector<K>(args, device, [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

// The launcher templates of each format, as instances of them: generic<T, TAIL, VS, SBS> and
// (block formats) exact_rows<T, BATCH, SBS, GS>.
template <class W>
struct vector_launcher_of;
template <>
struct vector_launcher_of<q8_0_format> {
  template <class T, int... P>
  static constexpr vector_launcher<q8_0_format> generic = &vector_forward_kernel_q8_0<T, P...>;
  template <class T, int... P>
  static constexpr vector_launcher<q8_0_format> exact_rows =
      &vector_forward_kernel_q8_0_mtl<T, P...>;
};
template <>
struct vector_launcher_of<fp4_format> {
  template <class T, int... P>
  static constexpr vector_launcher<fp4_format> generic = &vector_forward_kernel_fp4<T, P...>;
  template <class T, int... P>
  static constexpr vector_launcher<fp4_format> exact_rows = &vector_forward_kernel_fp4_mtl<T, P...>;
};
template <>
struct vector_launcher_of<fp6_format> {
  template <class T, int... P>
  static constexpr vector_launcher<fp6_format> generic = &vector_forward_kernel_fp6<T, P...>;
  template <class T, int... P>
  static constexpr vector_launcher<fp6_format> exact_rows = &vector_forward_kernel_fp6_mtl<T, P...>;
};
template <>
struct vector_launcher_of<q4_k_format> {
  template <class T, int... P>
  static constexpr vector_launcher<q4_k_format> generic = &vector_forward_kernel_q4_k<T, P...>;
};
template <>
struct vector_launcher_of<q6_k_format> {
  template <class T, int... P>
  static constexpr vector_launcher<q6_k_format> generic = &vector_forward_kernel_q6_k<T, P...>;
};

// The one list of instances of a family, for format W and activation type T, in the order of
// the table: the exact-row form for 1 to 8 rows (block formats), and the generic form for the
// tails 8, 1, ..., 7 with row groups of 8, four blocks or one super-block a step.
template <class W, class T, int... I>
constexpr typename vector_table<W, T>::set_type make_vector_table(
    std::integer_sequence<int, I...>) {
  using L = vector_launcher_of<W>;
  if constexpr (W::super_blocks) {
    return {{L::template generic<T, (I == 0 ? 8 : I), 8, 1>...}};
  } else {
    return {
        {L::template exact_rows<T, I + 1, 4, kernels::exact_rows_group_size(I + 1)>...},
        {L::template generic<T, (I == 0 ? 8 : I), 8, 4>...},
    };
  }
}

template <class W, class T>
constinit const typename vector_table<W, T>::set_type vector_table<W, T>::set =
    make_vector_table<W, T>(std::make_integer_sequence<int, 8>{});
