// fp16 (qtype 12): the weight is a tensor of plain halves (or of floats that are rounded to
// half first), no byte blocks; batch_forward takes its output size from the tensor's shape. Two
// layouts, one per input width with a kernel:
// - width 4096: feature tiles. Tile t (output features 16t .. 16t + 15) is the [4096][16]
//   transpose of those 16 weight rows, at byte 131072 t; W[16t + f][k] is its half 16k + f. A
//   tensor [N / 16, 4096, 16] or [N, 4096] is read this way alike.
// - width 11008: plain rows, [N][11008] halves row-major.
//
// The constexpr struct fp16_layout uses no ESIMD type, so the host implementations read it as
// well. The kernels read the weights as they are: the format has no decode.
#pragma once

#include <cstdint>

#include "formats/layout.h"

struct fp16_layout {
  static constexpr int qtype = 12;

  static constexpr uint32_t tiled_width = 4096;   // the width whose kernel reads feature tiles
  static constexpr uint32_t plain_width = 11008;  // the width whose kernel reads plain rows
  static constexpr uint32_t tile_features = 16;   // output features of one tile
  static constexpr uint64_t tile_bytes = uint64_t{tiled_width} * tile_features * 2;
};
static_assert(formats::listed<fp16_layout>::value);
static_assert(format_of_qtype(fp16_layout::qtype).block_bytes == 0 &&
                  format_of_qtype(fp16_layout::qtype).block_weights == 0,
              "fp16 weights are plain halves, not byte blocks");

// fp16 (qtype 12): plain halves in feature tiles or plain rows (above), read as they are.
struct fp16_format : fp16_layout {};
