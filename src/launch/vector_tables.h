// The instance tables of the vector-kernel families: their types, the one list of the family's
// formats with their instance records, and the table of each format and activation type,
// defined by the format's instance sources (written by the build, launch/instance.cpp.in). What
// the dispatchers see of the families; no kernel code.
#pragma once

#include <type_traits>

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "kernels/args.h"
#include "launch/instance_lists.h"

// A launcher of format W: the launch's arguments, and the device on whose current stream it
// queues the kernel.
template <class W>
using vector_launcher = void (*)(const kernels::vector_args<W>& args, c10::Device device);

// Every instance of a block format for one activation type. The dispatcher indexes
// `exact_rows` by batch_size - 1 (entry i: BATCH i + 1) and `generic` by batch_size & 7 (entry
// 0: TAIL 8, entry t: TAIL t).
template <class W>
struct vector_launchers {
  vector_launcher<W> exact_rows[8];  // <T, i + 1, 4, GS>: GS 8 for 1, 2 rows, 16 for 3, 4, else 32
  vector_launcher<W> generic[8];     // <T, TAIL, 8, 4>
};

// Every instance of a super-block format for one activation type, indexed by batch_size & 7:
// entry 0 has TAIL 8, entry t TAIL t.
template <class W>
struct vector_generic_launchers {
  vector_launcher<W> generic[8];  // <T, TAIL, 8, 1>
};

// What a call of 0 rows does: nothing (there is no output element), or it is refused, on every
// device class or on the exact-row class only.
enum class empty_batch { nothing, refused, refused_on_exact_rows_class };

// The one list of the family's formats, a record each, every format of formats.h whose common
// family is vector and only those; the launcher names are fixed values, the start of the kernel
// type names of their launches' records (launch/vector_launchers.h writes the launchers):
// - formats of 64-weight blocks: X(format, generic launcher, exact-row launcher, empty batch);
// - super-block formats, which have only the generic form: X(format, generic launcher, empty
//   batch);
// empty batch: what a call of 0 rows does.
#define QUARVEL_VECTOR_BLOCK_FORMATS(X)                                                            \
  X(q8_0, vector_forward_kernel_q8_0, vector_forward_kernel_q8_0_mtl, refused_on_exact_rows_class) \
  X(fp4, vector_forward_kernel_fp4, vector_forward_kernel_fp4_mtl, refused)                        \
  X(fp6, vector_forward_kernel_fp6, vector_forward_kernel_fp6_mtl, refused)
#define QUARVEL_VECTOR_SUPER_BLOCK_FORMATS(X)  \
  X(q4_k, vector_forward_kernel_q4_k, nothing) \
  X(q6_k, vector_forward_kernel_q6_k, nothing)

// The instance record of format W: what a call of 0 rows does, and whether W has the exact-row
// form (the formats of 64-weight blocks).
template <class W>
struct vector_instances;
#define QUARVEL_VECTOR_BLOCK_INSTANCES(format, generic, exact, empty_rows) \
  template <>                                                              \
  struct vector_instances<format##_format> {                               \
    static constexpr empty_batch empty = empty_batch::empty_rows;          \
    static constexpr bool exact_rows = true;                               \
  };
#define QUARVEL_VECTOR_SUPER_BLOCK_INSTANCES(format, generic, empty_rows) \
  template <>                                                             \
  struct vector_instances<format##_format> {                              \
    static constexpr empty_batch empty = empty_batch::empty_rows;         \
    static constexpr bool exact_rows = false;                             \
  };
QUARVEL_VECTOR_BLOCK_FORMATS(QUARVEL_VECTOR_BLOCK_INSTANCES)
QUARVEL_VECTOR_SUPER_BLOCK_FORMATS(QUARVEL_VECTOR_SUPER_BLOCK_INSTANCES)
#undef QUARVEL_VECTOR_BLOCK_INSTANCES
#undef QUARVEL_VECTOR_SUPER_BLOCK_INSTANCES

#define QUARVEL_VECTOR_BLOCK_NAME(format, generic, exact, empty_rows) #format,
#define QUARVEL_VECTOR_SUPER_NAME(format, generic, empty_rows) #format,
static_assert(lists_family({QUARVEL_VECTOR_BLOCK_FORMATS(QUARVEL_VECTOR_BLOCK_NAME)
                                QUARVEL_VECTOR_SUPER_BLOCK_FORMATS(QUARVEL_VECTOR_SUPER_NAME)},
                           kernel_family::vector),
              "every format of the vector family has its record, and only those formats");
#undef QUARVEL_VECTOR_BLOCK_NAME
#undef QUARVEL_VECTOR_SUPER_NAME

// The instances of format W for activation type T (float or sycl::half). The table is defined
// with the launchers (launch/vector_launchers.h) and instantiated once per format and type.
template <class W, class T>
struct vector_table {
  static_assert(vector_instances<W>::exact_rows == !W::super_blocks,
                "the formats of 64-weight blocks have the exact-row form, super-block formats not");
  using set_type =
      std::conditional_t<W::super_blocks, vector_generic_launchers<W>, vector_launchers<W>>;
  static const set_type set;
};
