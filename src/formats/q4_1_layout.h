// q4_1 (qtype 3): blocks of 64 weights in two planes: a code plane of 32 bytes a block (split
// nibble order, as q4_0), then a plane of one (d, m) pair of fp16 values a block, d first. Code
// q stands for half(q) * d + m, the product rounded to half before the minimum is added.
#pragma once

#include "formats/layout.h"

struct q4_1_layout : formats::nibble_table_layout<formats::nibble_order::split, 2>,
                     formats::offset_int4_values<0> {
  static constexpr int qtype = 3;
};
static_assert(formats::blocks_listed<q4_1_layout>::value);
