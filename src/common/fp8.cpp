// Dispatchers of the fp8 batch kernels: fp8_e5m2 (qtype 19) and fp8_e4m3 (qtype 15).
#include "common/dispatchers.h"

#include "common/batch_dispatch.h"
#include "common/fp8.h"

void fp8_e5m2_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                            int64_t batch_size, int64_t in_features, int64_t output_size,
                            int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  launch_batch_kernel(fp8_e5m2_float_launchers, fp8_e5m2_half_launchers, input, codes, nullptr,
                      output, batch_size, in_features, output_size, device_class);
}

void fp8_e4m3_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                            int64_t batch_size, int64_t in_features, int64_t output_size,
                            int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const uint8_t* scales = codes + fp8_e4m3_format::scale_plane(static_cast<uint64_t>(in_features),
                                                              static_cast<uint64_t>(output_size));
  launch_batch_kernel(fp8_e4m3_float_launchers, fp8_e4m3_half_launchers, input, codes, scales,
                      output, batch_size, in_features, output_size, device_class);
}
