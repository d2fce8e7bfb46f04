// q4_0 (qtype 2) on the device: the layout of formats/q4_0_layout.h (split nibble order, one fp16
// scale d a block, code q standing for half(q - 8) * d), decoded as a nibble-table format
// (formats/nibbles.h) by the batch and tiled kernels.
#pragma once

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/nibbles.h"
#include "formats/q4_0_layout.h"

struct q4_0_format : formats::nibble_table_format<q4_0_layout> {};
