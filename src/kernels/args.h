// The arguments of the kernel launches: plain data that a launcher fills in, its kernel lambda
// captures and the kernel reads. Device addresses throughout.
#pragma once

#include <cstdint>

namespace kernels {

// A batch-kernel or tiled-kernel launch: the activations, the code plane, the scale plane (null for
// a format without one), the output, and the three sizes.
struct batch_args {
  const void* input;
  const uint8_t* weight;
  const uint8_t* scales;
  void* output;
  int input_size;
  int in_features;
  int output_size;
};

// A vector-kernel launch of format W: the activations, the weight planes, the output, the row
// count, in and out features, and the generic form's run-time work-group size.
template <class W>
struct vector_args {
  const void* input;
  typename W::planes planes;
  void* output;
  uint64_t input_size;
  uint64_t in_features;
  uint64_t output_size;
  uint64_t group_size;
};

}  // namespace kernels
