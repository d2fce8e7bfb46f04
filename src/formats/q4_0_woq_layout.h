// q4_0_woq (qtype 34): q4_0's blocks and planes (formats/q4_0_layout.h) with the interleaved
// nibble order: byte i of a block's 32 code bytes holds weight 2i in its low nibble and weight
// 2i + 1 in its high nibble. Code q stands for half(q - 8) * d, the product rounded once to half.
#pragma once

#include "formats/layout.h"
#include "formats/q4_0_layout.h"

struct q4_0_woq_layout : formats::nibble_table_layout<formats::nibble_order::interleaved, 1>,
                         formats::offset_int4_values<q4_0_layout::code_offset> {
  static constexpr int qtype = 34;
};
static_assert(formats::blocks_listed<q4_0_woq_layout>::value);
