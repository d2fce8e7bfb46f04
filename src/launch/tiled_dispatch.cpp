// Entry and dispatch of the tiled path: the tiled kernels for 9 to 64 rows.
#include "launch/tiled_dispatch.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <ATen/ATen.h>

#include <sycl/sycl.hpp>

#include "launch/tiled_tables.h"

namespace {

// Index of the first parameter set that serves activations of `dtype` with `batch_size` rows,
// or -1. Only upper bounds are tested; the path condition admits 9 to 64 rows.
template <size_t... S>
int find_set(c10::ScalarType dtype, int batch_size, std::index_sequence<S...>) {
  int found = -1;
  ((std::tuple_element_t<S, tiled_sets>::max_rows >= batch_size &&
            dtype == (std::is_same_v<typename std::tuple_element_t<S, tiled_sets>::T, float>
                          ? c10::ScalarType::Float
                          : c10::ScalarType::Half)
        ? (found = static_cast<int>(S), true)
        : false) ||
   ...);
  return found;
}

}  // namespace

// Dispatcher of one lane count: the format's tables (a format the tiled kernels do not serve is
// refused), then the parameter set by the activations' dtype and `batch_size`; calls the launcher
// with the tensors' device addresses. The refusals' messages are fixed values.
template <size_t LANE>
static void tiled_dispatch(at::Tensor input, at::Tensor weight, at::Tensor output, int batch_size,
                           int in_features, int output_size, const format_entry& format) {
  if (format.tiled == nullptr) {
    throw std::runtime_error("unsupported qtype: " + std::to_string(format.format->qtype));
  }
  const tiled_tables& tables = *format.tiled;
  int set = find_set(input.scalar_type(), batch_size, std::make_index_sequence<tiled_sets_count>{});
  if (set < 0) {
    throw std::runtime_error(
        "unsupported dtype or batch_size,only fp32 and fp16, batch_size <= 64 are supported");
  }
  c10::Device device = input.device();
  void* out = output.data_ptr();
  const uint8_t* w = weight.data_ptr<uint8_t>();
  const void* in = input.data_ptr();
  const tiled_launcher_table& table =
      input.scalar_type() == c10::ScalarType::Float ? *tables.float_set : *tables.half_set;
  table[LANE][set](in, w, out, batch_size, in_features, output_size, device);
}

using tiled_dispatcher = void (*)(at::Tensor, at::Tensor, at::Tensor, int, int, int,
                                  const format_entry&);

template <size_t... L>
static tiled_dispatcher dispatcher_with_lanes(int lanes, std::index_sequence<L...>) {
  tiled_dispatcher d = nullptr;
  ((lanes == tiled_lanes[L] ? (d = &tiled_dispatch<L>, true) : false) || ...);
  return d;
}

// Lane count by device class: 32 on the 32-lane classes, 16 on every other class.
static int tiled_lanes_of(device_class cls) { return runs_32_lanes(cls) ? 32 : 16; }

at::Tensor batch_forward_new(at::Tensor input, at::Tensor weight, int64_t batch_size,
                             int64_t in_features, int64_t output_size, const format_entry& format,
                             device_class cls) {
  tiled_dispatcher dispatch = dispatcher_with_lanes(
      tiled_lanes_of(cls), std::make_index_sequence<std::size(tiled_lanes)>{});
  at::Tensor output = at::empty({batch_size, output_size},
                                at::TensorOptions().device(input.device()).dtype(input.dtype()));
  dispatch(input, weight, output, static_cast<int>(batch_size), static_cast<int>(in_features),
           static_cast<int>(output_size), format);
  return output;
}
