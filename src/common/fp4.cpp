// Dispatcher of the fp4 vector kernels.
#include "common/dispatchers.h"
#include "common/fp4.h"
#include "common/vector_dispatch.h"

// The exact-row form on device class 2 for 1 to 8 rows; the generic form otherwise, in
// work-groups of 16 on class 1 and of 32 elsewhere.
void fp4_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                       int64_t batch_size, int64_t in_features, int64_t output_size,
                       int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const auto& set = vector_dispatch::table_of(input, fp4_float_launchers, fp4_half_launchers);
  auto launch = vector_dispatch::nonempty_instance(set, batch_size, device_class);
  const fp4_format::planes planes = fp4_format::planes_of(
      codes, static_cast<uint64_t>(in_features), static_cast<uint64_t>(output_size));
  vector_dispatch::launch(launch, planes, input, output, batch_size, in_features, output_size,
                          device_class);
}
