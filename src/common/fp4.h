// fp4 vector kernels: the weight reader with its decode, the launchers of the two forms and the
// list of their instances. Included by the files that instantiate the launchers (one per
// activation type); the dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"
#include "formats/fp4.h"

QUARVEL_BLOCK_VECTOR_KERNELS(fp4, fp4_format)

using fp4_launchers = vector_kernel::launchers<fp4_format>;

// The instances, one table per activation type (defined in fp4_float.cpp and fp4_half.cpp).
extern const fp4_launchers fp4_float_launchers;
extern const fp4_launchers fp4_half_launchers;
