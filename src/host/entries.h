// The entry points of the host engines, declared for every engine of the engine list
// (hostsycl/engines.h), each in its engine's target region (host/region.h): what the launchers
// call in the fast host-kernel mode, through a table of one entry per engine indexed by the
// engine in use (host_engine(), host/platform.h). Each engine's objects define its own: the
// strided and vector entries of every format (host/engine/entries.h, from the instance sources
// the build writes); the fp16 kernels' entries are declared with them (host/fp16.h).
#pragma once

#include <cstdint>

#include <hostsycl/host.hpp>

#include "host/region.h"
#include "kernels/args.h"

// strided_entry<F, T>(a, lanes): a batch-kernel or tiled-kernel launch of format F, activations
// T and `lanes` lanes. vector_entry<F, T>(a, exact_rows): a vector-kernel launch of format F,
// activations T: the exact-row form for exact_rows rows (1 to 8), the generic form for
// exact_rows = 0.
#define QUARVEL_HOST_ENTRY_DECLARATIONS(engine, target)                               \
  QUARVEL_ENGINE_DECLARE(engine, target,                                              \
                         template <class F, class T>                                  \
                         void strided_entry(const kernels::batch_args& a, int lanes); \
                         template <class F, class T>                                  \
                         void vector_entry(const kernels::vector_args<F>& a, int exact_rows);)
HOSTSYCL_ENGINES(QUARVEL_HOST_ENTRY_DECLARATIONS)
#undef QUARVEL_HOST_ENTRY_DECLARATIONS

namespace host {
// The engines of the tables, in the order of the engine list: entry i of a table serves engine
// hostsycl::isa(i).
#define QUARVEL_HOST_ENGINE_ISA(engine, target) hostsycl::isa::engine,
inline constexpr hostsycl::isa engine_isas[] = {HOSTSYCL_ENGINES(QUARVEL_HOST_ENGINE_ISA)};
#undef QUARVEL_HOST_ENGINE_ISA
}  // namespace host
