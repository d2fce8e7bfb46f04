// The launchers of the vector-kernel families and the one list of their instances. Included by
// the format's instance sources, which instantiate the tables (one per format and activation
// type). Every format's launchers are defined in each of them, and their arguments need the
// format's complete type: the header of every format comes with them (launch/format_headers.h,
// written by the build).
//
// Each format has launcher templates, named in its record (launch/vector_tables.h), in which the
// kernel lambda is written: vector_forward_kernel_<format><T, TAIL, VS, SBS> (generic form) and,
// for the formats of 64-weight blocks, vector_forward_kernel_<format>_mtl<T, BATCH, SBS, GS>
// (exact-row form). A launch's kernel type name starts with the launcher's instance, which is how
// records name it. Everything else of a launch is the family's shared launch_vector.
#pragma once

#include <cassert>
#include <cstdint>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "kernels/vector_kernel.h"
#include "launch/format_headers.h"
#include "launch/submit.h"
#include "launch/vector_tables.h"

// The launch of vector kernel K (a kernels::vector_generic_kernel or
// kernels::vector_exact_rows_kernel) written as `kernel`: checks the launcher's preconditions,
// then queues output_size work-items in work-groups of the form's size on the current stream of
// `device`. In the fast host-kernel mode the form's host implementation does the launch's work
// (host_work, launch/submit.h).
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
  // The profiler name of every vector-kernel launch: a fixed value of the records.
  submit_kernel(device, "batch forward kernel", range, kernel, K::slm_bytes, host_work<K>(args));
}

// The launchers of each format and their mapping vector_launcher_of<W>: the launcher templates
// as instances of them, generic<T, TAIL, VS, SBS> and (formats of 64-weight blocks)
// exact_rows<T, BATCH, SBS, GS>. The launchers' names are the fixed values of the format's
// record.
template <class W>
struct vector_launcher_of;
#define QUARVEL_VECTOR_GENERIC_LAUNCHER(format, generic_name)                                \
  template <class T, int TAIL, int VS, int SBS>                                              \
  void generic_name(const kernels::vector_args<format##_format>& args, c10::Device device) { \
    using K = kernels::vector_generic_kernel<format##_format, T, TAIL, VS, SBS>;             \
    launch_vector<K>(args, device,                                                           \
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });      \
  }
#define QUARVEL_VECTOR_EXACT_ROWS_LAUNCHER(format, exact_name)                             \
  template <class T, int BATCH, int SBS, int GS>                                           \
  void exact_name(const kernels::vector_args<format##_format>& args, c10::Device device) { \
    using K = kernels::vector_exact_rows_kernel<format##_format, T, BATCH, SBS, GS>;       \
    launch_vector<K>(args, device,                                                         \
                     [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { K::run(it, args); });    \
  }
#define QUARVEL_VECTOR_BLOCK_LAUNCHERS(format, generic_name, exact_name, empty_rows)     \
  QUARVEL_VECTOR_GENERIC_LAUNCHER(format, generic_name)                                  \
  QUARVEL_VECTOR_EXACT_ROWS_LAUNCHER(format, exact_name)                                 \
  template <>                                                                            \
  struct vector_launcher_of<format##_format> {                                           \
    template <class T, int... P>                                                         \
    static constexpr vector_launcher<format##_format> generic = &generic_name<T, P...>;  \
    template <class T, int... P>                                                         \
    static constexpr vector_launcher<format##_format> exact_rows = &exact_name<T, P...>; \
  };
#define QUARVEL_VECTOR_SUPER_BLOCK_LAUNCHERS(format, generic_name, empty_rows)          \
  QUARVEL_VECTOR_GENERIC_LAUNCHER(format, generic_name)                                 \
  template <>                                                                           \
  struct vector_launcher_of<format##_format> {                                          \
    template <class T, int... P>                                                        \
    static constexpr vector_launcher<format##_format> generic = &generic_name<T, P...>; \
  };
QUARVEL_VECTOR_BLOCK_FORMATS(QUARVEL_VECTOR_BLOCK_LAUNCHERS)
QUARVEL_VECTOR_SUPER_BLOCK_FORMATS(QUARVEL_VECTOR_SUPER_BLOCK_LAUNCHERS)
#undef QUARVEL_VECTOR_GENERIC_LAUNCHER
#undef QUARVEL_VECTOR_EXACT_ROWS_LAUNCHER
#undef QUARVEL_VECTOR_BLOCK_LAUNCHERS
#undef QUARVEL_VECTOR_SUPER_BLOCK_LAUNCHERS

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
