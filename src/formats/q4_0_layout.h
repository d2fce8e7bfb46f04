// q4_0 (qtype 2): blocks of 64 weights in two planes, weight row after weight row and block
// after block: a code plane of 32 bytes a block (split nibble order: byte i holds weight i in
// its low nibble and weight 32 + i in its high nibble), then a scale plane of one fp16 scale d a
// block. Code q stands for half(q - 8) * d, the product rounded once to half.
//
// q4_0_woq (formats/q4_0_woq_layout.h) has the same blocks with the other nibble order.
#pragma once

#include "formats/layout.h"

struct q4_0_layout : formats::nibble_table_layout<formats::nibble_order::split, 1>,
                     formats::offset_int4_values<8> {
  static constexpr int qtype = 2;
};
static_assert(formats::blocks_listed<q4_0_layout>::value);
