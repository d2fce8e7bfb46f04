// q4_1 (qtype 3) on the device: the layout of formats/q4_1_layout.h (split nibble order, a
// (d, m) pair of fp16 values a block, code q standing for half(q) * d + m), decoded as a
// nibble-table format with a minimum (formats/nibbles.h).
#pragma once

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/nibbles.h"
#include "formats/q4_1_layout.h"

struct q4_1_format : formats::nibble_table_format<q4_1_layout> {};
