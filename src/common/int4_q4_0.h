// q4_0 batch kernels: the launcher template and the list of instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "formats/q4_0.h"

QUARVEL_BATCH_LAUNCHER(vec_q4_0_batch_kernel, q4_0_format, "q4_0 batch forward kernel");

// Every q4_0 instance of one activation type T (MS 8; register forms for 1 to 8 rows at both
// lane counts).
using q4_0_launchers = batch_launchers<8, 8>;

template <class T>
constexpr q4_0_launchers make_q4_0_launchers() {
  return make_batch_launchers<vec_q4_0_batch_kernel_instances, T, 8, 8, 8>();
}

// The instances, one table per activation type (defined in int4_float.cpp and int4_half.cpp).
extern const q4_0_launchers q4_0_float_launchers;
extern const q4_0_launchers q4_0_half_launchers;
