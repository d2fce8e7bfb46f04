// fp8 batch kernels: the two launcher templates and
// the list of instances. Included by the files that instantiate the launchers (one per format
// and activation type); the dispatchers see only the launcher tables.

#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "common/batch_kernel.h"
#include "formats/fp8_e4m3.h"
#include "formats/fp8_e5m2.h"

// Both fp8 families record their launches under one profiler name.
inline constexpr const char* fp8_kernel_name = "fp8_e5m2 batch forward kernel";

// The fp8_e5m2 launchers take a null `scales`; the fp8_e4m3 launchers the start of the float32
// scale plane.
QUARVEL_BATCH_LAUNCHER(vec_fp8_e5m2_batch_kernel, fp8_e5m2_format, fp8_kernel_name);
QUARVEL_BATCH_LAUNCHER(vec_fp8_e4m3_batch_kernel, fp8_e4m3_format, fp8_kernel_name);

// Every instance of one fp8 format and activation type T (MS 4; register forms for 1 to 4 rows
// at both lane counts).
using fp8_launchers = batch_launchers<4, 4>;

template <class T>
constexpr fp8_launchers make_fp8_e5m2_launchers() {
  return make_batch_launchers<vec_fp8_e5m2_batch_kernel_instances, T, 4, 4, 4>();
}

template <class T>
constexpr fp8_launchers make_fp8_e4m3_launchers() {
  return make_batch_launchers<vec_fp8_e4m3_batch_kernel_instances, T, 4, 4, 4>();
}

// The instances, one table per format and activation type (defined in fp8_e5m2_float.cpp,
// fp8_e5m2_half.cpp, fp8_e4m3_float.cpp and fp8_e4m3_half.cpp).
extern const fp8_launchers fp8_e5m2_float_launchers;
extern const fp8_launchers fp8_e5m2_half_launchers;
extern const fp8_launchers fp8_e4m3_float_launchers;
extern const fp8_launchers fp8_e4m3_half_launchers;
