// fp6 vector kernels: the weight reader with its decode, the launchers of the two forms and the
// list of their instances. Included by the files that instantiate the launchers (one per
// activation type); the dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/vector_kernel.h"
#include "formats/fp6.h"

QUARVEL_BLOCK_VECTOR_KERNELS(fp6, fp6_format)

using fp6_launchers = vector_kernel::launchers<fp6_format>;

// The instances, one table per activation type (defined in fp6_float.cpp and fp6_half.cpp).
extern const fp6_launchers fp6_float_launchers;
extern const fp6_launchers fp6_half_launchers;
