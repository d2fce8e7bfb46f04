// The instance tables of the batch-kernel families (q4_0, q4_1, q4_0_woq, fp8_e4m3, fp8_e5m2):
// their type, the instance parameters of each format, and the table of each format and
// activation type, defined by launch/instances/batch_<format>_<dtype>.cpp. What the dispatchers
// see of the families; no kernel code.
#pragma once

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/fp8_e4m3.h"
#include "formats/fp8_e5m2.h"
#include "formats/q4_0.h"
#include "formats/q4_0_woq.h"
#include "formats/q4_1.h"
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

// The one list of the family's formats with their instance parameters: MS blocks per main-loop
// step, and the largest batches of the register forms with 32 lanes (R32) and with 16 lanes
// (R16).
struct batch_instance_record {
  int qtype;
  int MS;
  int R32;
  int R16;
};
inline constexpr batch_instance_record batch_instance_list[] = {
    {2, 8, 8, 8},   // q4_0
    {3, 8, 4, 8},   // q4_1
    {34, 8, 4, 8},  // q4_0_woq
    {15, 4, 4, 4},  // fp8_e4m3
    {19, 4, 4, 4},  // fp8_e5m2
};

static_assert(lists_family(batch_instance_list, common_family::batch),
              "every format of the batch family has its instances, and only those formats");

template <class F>
struct batch_instances {
  static constexpr batch_instance_record record = record_of(batch_instance_list, F::qtype);
  static constexpr int MS = record.MS;
  static constexpr int R32 = record.R32;
  static constexpr int R16 = record.R16;
};

// The instances of format F for activation type T (float or sycl::half). The table is defined
// with the launchers (launch/batch_launchers.h) and instantiated once per format and type.
template <class F, class T>
struct batch_table {
  using set_type = batch_launchers<batch_instances<F>::R32, batch_instances<F>::R16>;
  static const set_type set;
};
