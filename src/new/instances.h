// The one list of the new path's kernel instances: the parameter sets, the lane counts and the
// formats. The launcher tables of every format and both dispatchers are built from it, so no
// selectable cell can be missing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include "formats.h"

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
using new_path_sets = std::tuple<tile_set<float, 64, 16, 4, 4, 16>,
                                 tile_set<sycl::half, 64, 16, 4, 4, 16>,
                                 tile_set<float, 32, 64, 8, 8, 64>,
                                 tile_set<sycl::half, 32, 32, 4, 8, 32>,
                                 tile_set<sycl::half, 32, 64, 8, 8, 64>>;
inline constexpr size_t new_path_sets_count = std::tuple_size_v<new_path_sets>;

// Lane counts of the two dispatchers.
inline constexpr int new_path_lanes[] = {16, 32};

// Formats: the tiled formats of formats.h. Each has a source file that instantiates its launcher
// table.
inline constexpr const auto& new_path_qtypes = tiled_qtypes;

constexpr bool new_path_has_qtype(int qtype) {
  for (int q : new_path_qtypes) {
    if (q == qtype) return true;
  }
  return false;
}

using new_path_launcher = void (*)(const void* input, const uint8_t* weight, void* output,
                                   int input_size, int in_features, int output_size,
                                   c10::Device device);
using new_path_table =
    std::array<std::array<new_path_launcher, new_path_sets_count>, std::size(new_path_lanes)>;

// The launchers of one format, [lane index][set index].
template <int QTYPE>
const new_path_table& new_path_launchers();
