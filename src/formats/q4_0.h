// q4_0 (qtype 2): blocks of 64 weights in two planes, weight row after weight row and block
// after block: a code plane of 32 bytes a block (split nibble order: byte i holds weight i in
// its low nibble and weight 32 + i in its high nibble), then a scale plane of one fp16 scale d a
// block. Code q stands for half(q - 8) * d, the product rounded once to half.
//
// q4_0_woq (formats/q4_0_woq.h) has the same blocks with the other nibble order.
//
// The constexpr struct q4_0_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/nibbles.h"

struct q4_0_layout : formats::nibble_table_layout<formats::nibble_order::split, 1>,
                     formats::offset_int4_values<8> {
  static constexpr int qtype = 2;
};
static_assert(formats::blocks_listed<q4_0_layout>::value);

// q4_0 (qtype 2) on the device: the layout above (split nibble order, one fp16
// scale d a block, code q standing for half(q - 8) * d), decoded as a nibble-table format
// (formats/nibbles.h) by the batch and tiled kernels.
struct q4_0_format : formats::nibble_table_format<q4_0_layout> {};
