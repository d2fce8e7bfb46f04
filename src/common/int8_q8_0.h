// q8_0 vector kernels: the weight reader, the launchers of the two forms (the generic form for 1
// to 64 rows and the exact-row form for 1 to 8 rows) and the list of their instances. Included by
// the files that instantiate the launchers (one per activation type); the dispatcher sees only
// the launcher tables.
//
// q8_0 layout: a code plane of one signed byte per weight, weight row after weight row, then a
// scale plane of one little-endian fp32 scale per 64 weights in the same order. Weight k of a
// row stands for half(half(d) * half(q)) with q its code and d the scale of block k / 64.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"
#include "formats/q8_0.h"

QUARVEL_BLOCK_VECTOR_KERNELS(q8_0, q8_0_format)

using q8_0_launchers = vector_kernel::launchers<q8_0_format>;

// The instances, one table per activation type (defined in int8_float.cpp and int8_half.cpp).
extern const q8_0_launchers q8_0_float_launchers;
extern const q8_0_launchers q8_0_half_launchers;
