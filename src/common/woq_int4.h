// q4_0_woq batch kernels: the launcher template and the list of instances.
// Included by the files that instantiate the launchers (one per activation type); the
// dispatcher sees only the launcher tables.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "formats/q4_0_woq.h"

QUARVEL_BATCH_LAUNCHER(vec_q4_0_woq_batch_kernel, q4_0_woq_format, "q4_0_woq batch forward kernel");

// Every q4_0_woq instance of one activation type T (MS 8; register forms for 1 to 4 rows with
// 32 lanes and for 1 to 8 rows with 16 lanes).
using q4_0_woq_launchers = batch_launchers<4, 8>;

template <class T>
constexpr q4_0_woq_launchers make_q4_0_woq_launchers() {
  return make_batch_launchers<vec_q4_0_woq_batch_kernel_instances, T, 8, 4, 8>();
}

// The instances, one table per activation type (defined in woq_int4_float.cpp and
// woq_int4_half.cpp).
extern const q4_0_woq_launchers q4_0_woq_float_launchers;
extern const q4_0_woq_launchers q4_0_woq_half_launchers;
