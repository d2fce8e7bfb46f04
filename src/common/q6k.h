// q6_k vector kernels: the weight reader, the launcher and the list of its instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
//
// q6_k layout: super-blocks of 256 weights, 16 sub-blocks of 16, each weight a 6-bit code c
// standing for y = c - 32, in four planes: plane2 (64 bytes per super-block, the high 2 bits of
// every code), plane4 (128 bytes, the low 4 bits), sub_scales (16 signed bytes, one per
// sub-block) and super_scale (one fp16 d). Weight k of sub-block j stands for
// half(d * sc_j * y_k), both products exact in fp32.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"
#include "formats/q6_k.h"

QUARVEL_SUPER_BLOCK_VECTOR_KERNELS(q6_k, q6_k_format)

using q6_k_launchers = vector_kernel::generic_launchers<q6_k_format>;

// The instances, one table per activation type (defined in q6k_float.cpp and q6k_half.cpp).
extern const q6_k_launchers q6_k_float_launchers;
extern const q6_k_launchers q6_k_half_launchers;
