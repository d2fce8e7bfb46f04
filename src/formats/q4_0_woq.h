// q4_0_woq (qtype 34): q4_0's blocks and planes (formats/q4_0.h) with the interleaved
// nibble order: byte i of a block's 32 code bytes holds weight 2i in its low nibble and weight
// 2i + 1 in its high nibble. Code q stands for half(q - 8) * d, the product rounded once to half.
//
// The constexpr struct q4_0_woq_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/nibbles.h"
#include "formats/q4_0.h"

struct q4_0_woq_layout : formats::nibble_table_layout<formats::nibble_order::interleaved, 1>,
                         formats::offset_int4_values<q4_0_layout::code_offset> {
  static constexpr int qtype = 34;
};
static_assert(formats::blocks_listed<q4_0_woq_layout>::value);

// q4_0_woq (qtype 34) on the device: q4_0's blocks with the interleaved nibble order
// (above), decoded as a nibble-table format (formats/nibbles.h).
struct q4_0_woq_format : formats::nibble_table_format<q4_0_woq_layout> {};
