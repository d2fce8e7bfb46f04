// Dispatcher of the q4_k vector kernels.
#include "common/dispatchers.h"

#include "common/q4k.h"
#include "common/vector_dispatch.h"

// The kernel whose tail is batch_size mod 8 (8 for a multiple of 8), in work-groups of 16 on
// device class 1 and of 32 elsewhere.
void q4_k_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                        int64_t batch_size, int64_t in_features, int64_t output_size,
                        int device_class) {
  const uint8_t* quants = weight.data_ptr<uint8_t>();
  const auto& set = vector_dispatch::table_of(input, q4_k_float_launchers, q4_k_half_launchers);
  const q4_k_format::planes planes = q4_k_format::planes_of(
      quants, static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size));
  // An empty batch has no output element; the kernels need at least their tail rows.
  if (batch_size == 0) return;
  vector_dispatch::launch(set.rows[batch_size & 7], planes, input, output, batch_size,
                          in_features, output_size, device_class);
}
