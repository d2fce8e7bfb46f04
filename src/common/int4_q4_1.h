// q4_1 batch kernels: the launcher template and the list of instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "formats/q4_1.h"

QUARVEL_BATCH_LAUNCHER(vec_q4_1_batch_kernel, q4_1_format, "q4_1 batch forward kernel");

// Every q4_1 instance of one activation type T (MS 8; register forms for 1 to 4 rows with 32
// lanes and for 1 to 8 rows with 16 lanes).
using q4_1_launchers = batch_launchers<4, 8>;

template <class T>
constexpr q4_1_launchers make_q4_1_launchers() {
  return make_batch_launchers<vec_q4_1_batch_kernel_instances, T, 8, 4, 8>();
}

// The instances, one table per activation type (defined in int4_q4_1_float.cpp and
// int4_q4_1_half.cpp).
extern const q4_1_launchers q4_1_float_launchers;
extern const q4_1_launchers q4_1_half_launchers;
