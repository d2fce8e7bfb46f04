// Dispatcher of the q4_0 batch kernels.
#include "common/dispatchers.h"

#include "common/batch_dispatch.h"
#include "common/int4_q4_0.h"

void q4_0_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                        int64_t batch_size, int64_t in_features, int64_t output_size,
                        int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const uint8_t* scales = codes + q4_0_format::scale_plane(static_cast<uint64_t>(in_features),
                                                        static_cast<uint64_t>(output_size));
  launch_batch_kernel(q4_0_float_launchers, q4_0_half_launchers, input, codes, scales, output,
                      batch_size, in_features, output_size, device_class);
}
