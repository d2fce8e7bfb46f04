// The instance tables of the vector-kernel families (fp4, fp6, q8_0, q4_k, q6_k): their types,
// what each format does with an empty batch, and the table of each format and activation type,
// defined by launch/instances/vector_<format>_<dtype>.cpp. What the dispatchers see of the
// families; no kernel code.
#pragma once

#include <type_traits>

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/fp4.h"
#include "formats/fp6.h"
#include "formats/q4_k.h"
#include "formats/q6_k.h"
#include "formats/q8_0.h"
#include "kernels/args.h"
#include "launch/instance_lists.h"

// A launcher of format W: the launch's arguments, and the device on whose current stream it
// queues the kernel.
template <class W>
using vector_launcher = void (*)(const kernels::vector_args<W>& args, c10::Device device);

// Every instance of a block format for one activation type. The dispatcher indexes `mtl` by
// batch_size - 1 (entry i: BATCH i + 1) and `generic` by batch_size & 7 (entry 0: TAIL 8,
// entry t: TAIL t).
template <class W>
struct vector_launchers {
  vector_launcher<W> mtl[8];      // <T, i + 1, 4, GS>: GS 8 for 1 and 2 rows, 16 for 3, 4, else 32
  vector_launcher<W> generic[8];  // <T, TAIL, 8, 4>
};

// Every instance of a super-block format for one activation type, indexed by batch_size & 7:
// entry 0 has TAIL 8, entry t TAIL t.
template <class W>
struct vector_generic_launchers {
  vector_launcher<W> rows[8];  // <T, TAIL, 8, 1>
};

// What a call of 0 rows does: nothing (there is no output element), or it is refused, on every
// device class or on the exact-row class only.
enum class empty_batch { nothing, refused, refused_on_exact_rows_class };

// The one list of the family's formats with what a call of 0 rows does.
struct vector_instance_record {
  int qtype;
  empty_batch empty;
};
inline constexpr vector_instance_record vector_instance_list[] = {
    {8, empty_batch::refused_on_exact_rows_class},  // q8_0
    {16, empty_batch::refused},                     // fp4
    {29, empty_batch::refused},                     // fp6
    {27, empty_batch::nothing},                     // q4_k
    {26, empty_batch::nothing},                     // q6_k
};

static_assert(lists_family(vector_instance_list, common_family::vector),
              "every format of the vector family has its instances, and only those formats");

template <class W>
struct vector_instances {
  static constexpr empty_batch empty = record_of(vector_instance_list, W::qtype).empty;
};

// The instances of format W for activation type T (float or sycl::half). The table is defined
// with the launchers (launch/vector_launchers.h) and instantiated once per format and type.
template <class W, class T>
struct vector_table {
  using set_type =
      std::conditional_t<W::super_blocks, vector_generic_launchers<W>, vector_launchers<W>>;
  static const set_type set;
};
