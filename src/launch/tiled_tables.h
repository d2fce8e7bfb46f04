// The instance tables of the tiled kernels: the one list of parameter sets and lane counts, and
// the table of each tiled format of formats.h and activation type, defined by the format's
// instance sources (written by the build, launch/instance.cpp.in). What the dispatcher sees of
// the family; no kernel code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

// One parameter set of vec_batch_kernel: activation type T, K chunk KS, tile edge VS,
// work-items WN along the output features and WM along the rows, and the largest batch the
// dispatcher gives it.
template <class T_, int KS_, int VS_, int WN_, int WM_, int MAX_ROWS_>
struct tile_set {
  using T = T_;
  static constexpr int KS = KS_;
  static constexpr int VS = VS_;
  static constexpr int WN = WN_;
  static constexpr int WM = WM_;
  static constexpr int max_rows = MAX_ROWS_;
};

// In the order the dispatcher tests them: the first set whose activation type matches and whose
// row bound holds takes the call. float activations have no 32-row set.
using tiled_sets =
    std::tuple<tile_set<float, 64, 16, 4, 4, 16>, tile_set<sycl::half, 64, 16, 4, 4, 16>,
               tile_set<float, 32, 64, 8, 8, 64>, tile_set<sycl::half, 32, 32, 4, 8, 32>,
               tile_set<sycl::half, 32, 64, 8, 8, 64>>;
inline constexpr size_t tiled_sets_count = std::tuple_size_v<tiled_sets>;

// Lane counts of the two dispatchers.
inline constexpr int tiled_lanes[] = {16, 32};

// A launcher of one instance: activations, the weight buffer, the output, the three sizes, and
// the device on whose current stream it queues the kernel.
using tiled_launcher = void (*)(const void* input, const uint8_t* weight, void* output,
                                int input_size, int in_features, int output_size,
                                c10::Device device);
// [lane index][set index]; the entries of sets of another activation type are null.
using tiled_launcher_table =
    std::array<std::array<tiled_launcher, tiled_sets_count>, std::size(tiled_lanes)>;

// The instances of tiled format F for activation type T (float or sycl::half). The table is
// defined with the launcher (launch/tiled_launchers.h) and instantiated once per format and type.
template <class F, class T>
struct tiled_table {
  static const tiled_launcher_table set;
};

// The tables of tiled format F, one per activation type, for the format's entry
// (launch/dispatchers.h).
struct tiled_tables {
  const tiled_launcher_table* float_set;
  const tiled_launcher_table* half_set;
};
template <class F>
inline constexpr tiled_tables tiled_tables_of{&tiled_table<F, float>::set,
                                              &tiled_table<F, sycl::half>::set};
