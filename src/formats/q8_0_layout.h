// q8_0 (qtype 8): a code plane of one signed byte per weight, weight row after weight row, then
// a scale plane of one little-endian float32 scale per 64-weight block in the same order.
// Weight k of a row stands for half(half(d) * half(q)) with q its code and d the scale of block
// k / 64.
#pragma once

#include <cstdint>

#include "formats/layout.h"

struct q8_0_layout : formats::code_and_scale_layout<64, 4> {
  static constexpr int qtype = 8;
  using code_type = int8_t;  // a code is its value
};
static_assert(formats::blocks_listed<q8_0_layout>::value);
