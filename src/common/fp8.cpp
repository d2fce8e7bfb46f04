// Dispatchers of the fp8 batch kernels: fp8_e5m2 (qtype 19) and fp8_e4m3 (qtype 15).
#include "common/dispatchers.h"

#include <stdexcept>

#include "common/fp8.h"

// Device classes 6, 7 (and anything past 5): the 48-row form with 16 lanes and plain loads.
// Classes 1, 3, 4: 32 lanes, the register form for 1 to 4 rows, else the 48-row form.
// Classes 2, 5: 16 lanes with LSC loads, the register form for 1 to 4 rows, else the 48-row
// form; class 0 always the 48-row form with 16 lanes and LSC loads.
static fp8_launcher select_fp8_launcher(const fp8_launchers& set, int64_t batch_size,
                                        int device_class) {
  const uint32_t cls = static_cast<uint32_t>(device_class);
  const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(batch_size) - 1);
  if (cls > 5) return set.slm16;
  if ((0x1Au >> cls) & 1u) return index < 4 ? set.rows32[index] : set.slm32;
  if (((0x24u >> cls) & 1u) && index < 4) return set.rows16[index];
  return set.slm16_lsc;
}

static const fp8_launchers& fp8_launchers_for(const at::Tensor& input,
                                              const fp8_launchers& float_set,
                                              const fp8_launchers& half_set) {
  switch (input.scalar_type()) {
    case at::ScalarType::Half:
      return half_set;
    case at::ScalarType::Float:
      return float_set;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}

static void fp8_launch(const fp8_launchers& set, const at::Tensor& input, const uint8_t* codes,
                       const uint8_t* scales, at::Tensor& output, int64_t batch_size,
                       int64_t in_features, int64_t output_size, int device_class) {
  fp8_launcher launch = select_fp8_launcher(set, batch_size, device_class);
  c10::Device device = input.device();
  void* out = output.data_ptr();
  const void* in = input.data_ptr();
  launch(in, codes, scales, out, static_cast<int>(batch_size), static_cast<int>(in_features),
         static_cast<int>(output_size), device);
}

void fp8_e5m2_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                            int64_t batch_size, int64_t in_features, int64_t output_size,
                            int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const fp8_launchers& set =
      fp8_launchers_for(input, fp8_e5m2_float_launchers, fp8_e5m2_half_launchers);
  fp8_launch(set, input, codes, nullptr, output, batch_size, in_features, output_size,
             device_class);
}

void fp8_e4m3_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                            int64_t batch_size, int64_t in_features, int64_t output_size,
                            int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  // The float32 scale plane follows the code plane of one byte per weight.
  const uint8_t* scales = codes + (in_features * output_size) / 64 * 64;
  const fp8_launchers& set =
      fp8_launchers_for(input, fp8_e4m3_float_launchers, fp8_e4m3_half_launchers);
  fp8_launch(set, input, codes, scales, output, batch_size, in_features, output_size,
             device_class);
}
