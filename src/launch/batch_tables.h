// The instance tables of the batch-kernel families: their type, the one list of the family's
// formats with their instance records, and the table of each format and activation type, defined
// by the format's instance sources (written by the build, launch/instance.cpp.in). What the
// dispatchers see of the families; no kernel code.
#pragma once

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "kernels/args.h"
#include "launch/instance_lists.h"

// What every batch-kernel launcher takes: the launch's arguments, and the device on whose
// current stream it queues the kernel.
using batch_launcher = void (*)(const kernels::batch_args& args, c10::Device device);

// Every instance of one format and activation type: register forms for 1 to R32 rows with 32
// lanes and for 1 to R16 rows with 16 lanes, and the three 48-row forms. The dispatchers index
// the two row tables by batch_size - 1 (entry i has RS = i + 1).
template <int R32, int R16>
struct batch_launchers {
  batch_launcher rows32[R32];  // <T, MS, 2, 32, i + 1, 64, false, false>
  batch_launcher rows16[R16];  // <T, MS, 2, 16, i + 1, 64, false, true>
  batch_launcher slm32;        // <T, MS, 2, 32, 48, 64, true, false>
  batch_launcher slm16_lsc;    // <T, MS, 2, 16, 48, 64, true, true>
  batch_launcher slm16;        // <T, MS, 2, 16, 48, 64, true, false>
};

// The one list of the family's formats, a record each: X(format, launcher, profiler name, MS,
// R32, R16), every format of formats.h whose kernel family is batch and only those.
//   launcher       the name of the format's launcher template, in which its kernel lambda is
//                  written (launch/batch_launchers.h): a fixed value, the start of the kernel
//                  type name of its launches' records
//   profiler name  the name of its launches' profiler records: a fixed value (both fp8 formats
//                  record under "fp8_e5m2 batch forward kernel")
//   MS             blocks per main-loop step
//   R32, R16       the largest batches of the register forms with 32 and with 16 lanes
#define QUARVEL_BATCH_FORMATS(X)                                                   \
  X(q4_0, vec_q4_0_batch_kernel, "q4_0 batch forward kernel", 8, 8, 8)             \
  X(q4_1, vec_q4_1_batch_kernel, "q4_1 batch forward kernel", 8, 4, 8)             \
  X(q4_0_woq, vec_q4_0_woq_batch_kernel, "q4_0_woq batch forward kernel", 8, 4, 8) \
  X(fp8_e4m3, vec_fp8_e4m3_batch_kernel, "fp8_e5m2 batch forward kernel", 4, 4, 4) \
  X(fp8_e5m2, vec_fp8_e5m2_batch_kernel, "fp8_e5m2 batch forward kernel", 4, 4, 4)

// The instance parameters of format F, from its record.
template <class F>
struct batch_instances;
#define QUARVEL_BATCH_INSTANCES(format, launcher, name, ms, r32, r16) \
  template <>                                                         \
  struct batch_instances<format##_format> {                           \
    static constexpr int MS = ms;                                     \
    static constexpr int R32 = r32;                                   \
    static constexpr int R16 = r16;                                   \
  };
QUARVEL_BATCH_FORMATS(QUARVEL_BATCH_INSTANCES)
#undef QUARVEL_BATCH_INSTANCES

#define QUARVEL_BATCH_FORMAT_NAME(format, launcher, name, ms, r32, r16) #format,
static_assert(lists_family({QUARVEL_BATCH_FORMATS(QUARVEL_BATCH_FORMAT_NAME)},
                           kernel_family::batch),
              "every format of the batch family has its record, and only those formats");
#undef QUARVEL_BATCH_FORMAT_NAME

// The instances of format F for activation type T (float or sycl::half). The table is defined
// with the launchers (launch/batch_launchers.h) and instantiated once per format and type.
template <class F, class T>
struct batch_table {
  using set_type = batch_launchers<batch_instances<F>::R32, batch_instances<F>::R16>;
  static const set_type set;
};
