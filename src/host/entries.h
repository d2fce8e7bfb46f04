// The entry points of the host engines, declared for every engine: what the launchers call in
// the fast host-kernel mode, through a table of one entry per engine indexed by the engine in use
// (host_engine(), host/platform.h). Each engine's objects define its own: the strided and vector
// entries of every format (host/engine_entries.h, from the instance sources the build writes);
// the fp16 kernels' entries are declared with them (host/fp16.h).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernels/args.h"

// The engines, in the order of sycl::detail::isa: X(engine) each.
#define QUARVEL_HOST_ENGINES(X) X(avx2) X(avx512)

#define QUARVEL_HOST_ENTRY_DECLARATIONS(engine)                                             \
  namespace host::engine {                                                                  \
  /* A batch-kernel or tiled-kernel launch of format F, activations T and `lanes` lanes. */ \
  template <class F, class T>                                                               \
  void strided_entry(const kernels::batch_args& a, int lanes);                              \
  /* A vector-kernel launch of format F, activations T: the exact-row form for exact_rows   \
     rows (1 to 8), the generic form for exact_rows = 0. */                                 \
  template <class F, class T>                                                               \
  void vector_entry(const kernels::vector_args<F>& a, int exact_rows);                      \
  }
QUARVEL_HOST_ENGINES(QUARVEL_HOST_ENTRY_DECLARATIONS)
#undef QUARVEL_HOST_ENTRY_DECLARATIONS

namespace host {

// The engine of each entry of a table, which host_engine() indexes: the order of the enum.
#define QUARVEL_HOST_ENGINE_ISA(engine) sycl::detail::isa::engine,
inline constexpr sycl::detail::isa engine_isas[] = {QUARVEL_HOST_ENGINES(QUARVEL_HOST_ENGINE_ISA)};
#undef QUARVEL_HOST_ENGINE_ISA
static_assert(
    [] {
      for (int i = 0; i < static_cast<int>(std::size(engine_isas)); ++i) {
        if (static_cast<int>(engine_isas[i]) != i) return false;
      }
      return true;
    }(),
    "the engines of QUARVEL_HOST_ENGINES are those of sycl::detail::isa, in its order");

}  // namespace host
