// Dispatcher of the q8_0 vector kernels.
#include "common/dispatchers.h"

#include <stdexcept>
#include <string>

#include "common/int8_q8_0.h"
#include "common/vector_dispatch.h"

// Device class 2 with 1 to 8 rows: the exact-row kernel for batch_size rows (0 rows are
// refused there). Every other call: the generic kernel whose tail is batch_size mod 8 (8 for a
// multiple of 8), in work-groups of 16 on class 1 and of 32 elsewhere.
void q8_0_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                        int64_t batch_size, int64_t in_features, int64_t output_size,
                        int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const auto& set = vector_dispatch::table_of(input, q8_0_float_launchers, q8_0_half_launchers);
  if (batch_size == 0 && device_class == 2) {
    throw std::runtime_error("unsupported batch size: " + std::to_string(batch_size));
  }
  // An empty batch has no output element; the generic kernels need at least their tail rows.
  if (batch_size == 0) return;
  vector_dispatch::launch(
      vector_dispatch::instance(set, static_cast<uint64_t>(batch_size), device_class),
      q8_0_format::planes_of(codes, static_cast<uint64_t>(in_features),
                             static_cast<uint64_t>(output_size)),
      input, output, batch_size, in_features, output_size,
      device_class);
}
