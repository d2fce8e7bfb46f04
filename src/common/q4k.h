// q4_k vector kernels: the weight reader, the launcher and the list of its instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
//
// q4_k layout: super-blocks of 256 weights, eight sub-blocks of 32, in three planes: quants (128
// bytes per super-block, sub-block j in bytes 16 j to 16 j + 15, weight 32 j + u in the low
// nibble of byte 16 j + u and weight 32 j + 16 + u in its high nibble), sub_scales (16 bytes:
// an unsigned scale and min per sub-block) and super_scales (4 bytes: the fp16 factors d and
// dmin). Code q of sub-block j stands for half(d * scale_j * q - dmin * min_j) with the
// arithmetic in fp32.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"
#include "formats/q4_k.h"

QUARVEL_SUPER_BLOCK_VECTOR_KERNELS(q4_k, q4_k_format)

using q4_k_launchers = vector_kernel::generic_launchers<q4_k_format>;

// The instances, one table per activation type (defined in q4k_float.cpp and q4k_half.cpp).
extern const q4_k_launchers q4_k_float_launchers;
extern const q4_k_launchers q4_k_half_launchers;
