// The host engine a translation unit is compiled for, and the region that holds its code.
//
// The engine sources (this folder) are compiled once per engine of the engine list
// (hostsycl/engines.h; quarvel_engine_objects in CMakeLists.txt), every time for the x86-64-v3
// baseline, with QUARVEL_ENGINE naming the engine, QUARVEL_ENGINE_<NAME> defined and
// QUARVEL_ENGINE_TARGET its target. Engine code is written between QUARVEL_ENGINE_BEGIN and
// QUARVEL_ENGINE_END: they open and close the namespace host::QUARVEL_ENGINE (host::avx2,
// host::avx512) and around it a GCC target region of the engine's extensions, so that only the
// functions defined there are compiled for the engine's instruction set, and they have names of
// their own. Everything else, the standard headers, the formats' layouts and the baseline helpers
// of src/host, is included before the region and stays baseline code, also where engine code
// instantiates or calls it: the linker keeps one copy of each inline function for the whole
// library, and that copy then runs on any CPU. (Baseline code may still be inlined into engine
// code, whose instruction set includes the baseline's.) Nothing is included inside a region.
#pragma once

#include <string_view>

#include <hostsycl/engines.h>

#include "host/region.h"

#if !defined(QUARVEL_ENGINE) || !defined(QUARVEL_ENGINE_TARGET)
#error "engine code is compiled once per engine, with QUARVEL_ENGINE and QUARVEL_ENGINE_TARGET"
#endif
#if defined(__AVX512F__)
#error "engine sources are compiled for the baseline; their region adds the engine's extensions"
#endif

#define QUARVEL_ENGINE_STRING2(x) #x
#define QUARVEL_ENGINE_STRING(x) QUARVEL_ENGINE_STRING2(x)

namespace host::engine_list {
// The target of the engine named `name` in the engine list, "?" for a name it does not have.
constexpr std::string_view target_of(std::string_view name) {
#define QUARVEL_ENGINE_TARGET_OF(engine, target) \
  if (name == #engine) return target;
  HOSTSYCL_ENGINES(QUARVEL_ENGINE_TARGET_OF)
#undef QUARVEL_ENGINE_TARGET_OF
  return "?";
}
}  // namespace host::engine_list
static_assert(host::engine_list::target_of(QUARVEL_ENGINE_STRING(QUARVEL_ENGINE)) ==
                  QUARVEL_ENGINE_TARGET,
              "QUARVEL_ENGINE and QUARVEL_ENGINE_TARGET are a row of hostsycl/engines.h");

// Opens namespace host::QUARVEL_ENGINE inside the engine's target region; the baseline engine's
// region has no target of its own.
#define QUARVEL_ENGINE_BEGIN                  \
  QUARVEL_REGION_BEGIN(QUARVEL_ENGINE_TARGET) \
  namespace host::QUARVEL_ENGINE {
// Closes what QUARVEL_ENGINE_BEGIN opened.
#define QUARVEL_ENGINE_END \
  }                        \
  QUARVEL_REGION_END
