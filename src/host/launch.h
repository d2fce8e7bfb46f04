// What a launch of each kernel family runs in the host platform's fast host-kernel mode: the
// family's host implementation in the engine in use, called with the launch's own arguments.
// Host code only, compiled for the baseline; the launchers reach it through host_work
// (launch/submit.h), in a build with host implementations. The engines' entry points are defined
// by their own objects (host/entries.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/entries.h"
#include "host/platform.h"
#include "kernels/args.h"

namespace host {

// A launch of kernel K (format K::format, activations of type K::activation) with the arguments
// `a`:
// - a batch kernel or tiled kernel (kernels::batch_args): the lane-strided order with K::lanes
//   lanes, for the input_size rows that both kernels store;
// - a vector kernel (kernels::vector_args): the generic form for a.input_size rows, or the
//   exact-row form for K::BATCH rows (the launch's row count is not read, as in the kernel).
template <class K, class Args>
void launch(const Args& a) {
  using F = typename K::format;
  using T = typename K::activation;
  if constexpr (std::is_same_v<Args, kernels::batch_args>) {
#define QUARVEL_HOST_STRIDED(engine, target) &engine::strided_entry<F, T>,
    static constexpr void (*entries[])(const kernels::batch_args&,
                                       int) = {HOSTSYCL_ENGINES(QUARVEL_HOST_STRIDED)};
#undef QUARVEL_HOST_STRIDED
    entries[host_engine()](a, K::lanes);
  } else {
    static_assert(std::is_same_v<Args, kernels::vector_args<F>>);
#define QUARVEL_HOST_VECTOR(engine, target) &engine::vector_entry<F, T>,
    static constexpr void (*entries[])(const kernels::vector_args<F>&,
                                       int) = {HOSTSYCL_ENGINES(QUARVEL_HOST_VECTOR)};
#undef QUARVEL_HOST_VECTOR
    if constexpr (K::exact_rows) {
      entries[host_engine()](a, K::BATCH);
    } else {
      entries[host_engine()](a, 0);
    }
  }
}

}  // namespace host
