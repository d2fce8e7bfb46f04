// The launcher of the tiled kernels, vec_batch_kernel<T, VL, KS, VS, WN, WM, QTYPE>, in which the
// kernel lambda is written (a launch's kernel type name starts with the launcher's instance,
// which is how records name it), and the one list of its instances. Included by the format's
// instance sources, which instantiate the tables (one per format and activation type) and
// include the format's header before it.
#pragma once

#include <cassert>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <c10/core/Device.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "kernels/tiled_kernel.h"
#include "launch/submit.h"
#include "launch/tiled_tables.h"

// The submission of tiled kernel K written as `kernel` over `range` on the current stream of
// `device`. In the fast host-kernel mode the lane-strided host implementation does the launch's
// work (host_work, launch/submit.h): the tile geometry does not enter the result.
template <class K, class Kernel>
void launch_tiled(const kernels::batch_args& args, sycl::nd_range<2> range, c10::Device device,
                  const Kernel& kernel) {
  // The profiler name of every tiled launch: a fixed value of the records.
  submit_kernel(device, "batch forward kernel", range, kernel, K::slm_bytes, host_work<K>(args));
}

// Launcher of one instance: checks the shape, derives the scale-plane address, and queues a
// work-group of WM x WN work-items per tile of VS rows by VS output features. The launcher's
// name and parameters are the fixed values of its launches' kernel type names, which name the
// format by its qtype: the format type comes from the list (formats.h).
template <class T, int VL, int KS, int VS, int WN, int WM, int QTYPE>
void vec_batch_kernel(const void* input, const uint8_t* weight, void* output, int input_size,
                      int in_features, int output_size, c10::Device device) {
  using F = typename format_type<QTYPE>::type;
  using K = kernels::tiled_kernel<F, T, VL, KS, VS, WN, WM>;
  constexpr int BS = 4;  // 64-weight blocks per K step
  [[maybe_unused]] const int nb = in_features / 64;
  assert(nb % BS == 0);
  assert(output_size % VS == 0);
  const uint8_t* scales = nullptr;
  if constexpr (F::scale_bytes > 0) {
    scales = weight +
             F::scale_plane(static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size));
  }
  const kernels::batch_args args{input,      weight,      scales,     output,
                                 input_size, in_features, output_size};
  const sycl::nd_range<2> range(sycl::range<2>(static_cast<size_t>((input_size + VS - 1) / VS * WM),
                                               static_cast<size_t>(output_size / VS * WN)),
                                sycl::range<2>(WM, WN));
  launch_tiled<K>(args, range, device,
                  [=](sycl::nd_item<2> it) SYCL_ESIMD_KERNEL { K::run(it, args); });
}

// The one list of instances: every parameter set of activation type T on both lane counts, in
// the order of tiled_sets and tiled_lanes; other sets' entries are null.
template <class F, class T, class SET, int VL>
constexpr tiled_launcher tiled_launcher_of() {
  if constexpr (std::is_same_v<typename SET::T, T>) {
    return &vec_batch_kernel<T, VL, SET::KS, SET::VS, SET::WN, SET::WM, F::qtype>;
  } else {
    return nullptr;
  }
}

template <class F, class T, size_t LANE, size_t... S>
constexpr std::array<tiled_launcher, tiled_sets_count> tiled_lane_launchers(
    std::index_sequence<S...>) {
  return {tiled_launcher_of<F, T, std::tuple_element_t<S, tiled_sets>, tiled_lanes[LANE]>()...};
}

template <class F, class T, size_t... L>
constexpr tiled_launcher_table make_tiled_table(std::index_sequence<L...>) {
  return {tiled_lane_launchers<F, T, L>(std::make_index_sequence<tiled_sets_count>{})...};
}

template <class F, class T>
constinit const tiled_launcher_table tiled_table<F, T>::set =
    make_tiled_table<F, T>(std::make_index_sequence<std::size(tiled_lanes)>{});
