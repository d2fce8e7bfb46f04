// q4_1 (qtype 3): blocks of 64 weights in two planes: a code plane of 32 bytes a block (split
// nibble order, as q4_0), then a plane of one (d, m) pair of fp16 values a block, d first. Code
// q stands for half(q) * d + m, the product rounded to half before the minimum is added.
//
// The constexpr struct q4_1_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/nibbles.h"

struct q4_1_layout : formats::nibble_table_layout<formats::nibble_order::split, 2>,
                     formats::offset_int4_values<0> {
  static constexpr int qtype = 3;
};
static_assert(formats::blocks_listed<q4_1_layout>::value);

// q4_1 (qtype 3) on the device: the layout above (split nibble order, a
// (d, m) pair of fp16 values a block, code q standing for half(q) * d + m), decoded as a
// nibble-table format with a minimum (formats/nibbles.h).
struct q4_1_format : formats::nibble_table_format<q4_1_layout> {};
