// q4_0_woq (qtype 34) on the device: q4_0's blocks with the interleaved nibble order
// (formats/q4_0_woq_layout.h), decoded as a nibble-table format (formats/nibbles.h).
#pragma once

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/nibbles.h"
#include "formats/q4_0_woq_layout.h"

struct q4_0_woq_format : formats::nibble_table_format<q4_0_woq_layout> {};
