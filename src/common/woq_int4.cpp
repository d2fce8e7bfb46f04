// Dispatcher of the q4_0_woq batch kernels.
#include "common/dispatchers.h"

#include <stdexcept>

#include "common/woq_int4.h"

// Device classes 6, 7 (and anything past 5): the 48-row form with 16 lanes and plain loads.
// Classes 1, 3, 4: 32 lanes, the register form for 1 to 4 rows, else the 48-row form.
// Classes 2, 5: 16 lanes with LSC loads, the register form for 1 to 8 rows, else the 48-row
// form; class 0 always the 48-row form with 16 lanes and LSC loads.
static q4_0_woq_launcher select_q4_0_woq_launcher(const q4_0_woq_launchers& set,
                                                  int64_t batch_size, int device_class) {
  const uint32_t cls = static_cast<uint32_t>(device_class);
  const uint32_t index = static_cast<uint32_t>(static_cast<int32_t>(batch_size) - 1);
  if (cls > 5) return set.slm16;
  if ((0x1Au >> cls) & 1u) return index < 4 ? set.rows32[index] : set.slm32;
  if (((0x24u >> cls) & 1u) && index < 8) return set.rows16[index];
  return set.slm16_lsc;
}

void q4_0_woq_batch_forward(at::Tensor input, at::Tensor weight, at::Tensor output,
                            int64_t batch_size, int64_t in_features, int64_t output_size,
                            int device_class) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  const q4_0_woq_launchers* set = nullptr;
  switch (input.scalar_type()) {
    case at::ScalarType::Half:
      set = &q4_0_woq_half_launchers;
      break;
    case at::ScalarType::Float:
      set = &q4_0_woq_float_launchers;
      break;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
  q4_0_woq_launcher launch = select_q4_0_woq_launcher(*set, batch_size, device_class);
  c10::Device device = input.device();
  void* out = output.data_ptr();
  const void* in = input.data_ptr();
  // The scale plane follows the code plane: 32 code bytes per 64 weights.
  const uint8_t* scales = codes + (in_features * output_size) / 64 * 32;
  launch(in, codes, scales, out, static_cast<int>(batch_size), static_cast<int>(in_features),
         static_cast<int>(output_size), device);
}
