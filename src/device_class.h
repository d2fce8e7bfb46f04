// The device classes: what the module knows of the GPU that serves a device's current stream,
// worked out by classify_device (quarvel.cpp) and used by every selection rule.
#pragma once

enum class device_class : int {
  arc_a_flex = 0,       // Arc A-series and Data Center GPU Flex
  data_center_max = 1,  // Data Center GPU Max
  arc_simd8 = 2,        // other Arc GPUs of EU SIMD width 8, and three device ids
  arc_other = 3,        // other Arc GPUs
  unassigned = 4,       // no GPU is classified as this
  id_7d51 = 5,          // device id 0x7D51 or 0x7DD1
  uhd_iris = 6,         // UHD and Iris graphics
  other_gpu = 7,        // every other GPU
};

// The classes whose GPUs run the 32-lane forms of the batch kernels and the tiled kernels; every
// other class runs the 16-lane forms.
constexpr bool runs_32_lanes(device_class c) {
  return c == device_class::data_center_max || c == device_class::arc_other ||
         c == device_class::unassigned;
}
