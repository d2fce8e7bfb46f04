// Target regions of the host engines. A function is compiled for an engine's instruction set
// when it is declared and defined inside the engine's region, a GCC target region of the
// extensions of its row in hostsycl/engines.h (the baseline's row has none). A template keeps
// the target of its first declaration, so every declaration of an engine's functions, also in
// baseline code that only calls them or takes their addresses, is made inside the region:
// QUARVEL_ENGINE_DECLARE(engine, target, declarations...) declares them in namespace
// host::<engine>, for use with HOSTSYCL_ENGINES. Engine code itself opens its region with
// QUARVEL_ENGINE_BEGIN (host/engine/engine.h).
#pragma once

#include <hostsycl/engines.h>

#define QUARVEL_ENGINE_PRAGMA(x) _Pragma(#x)

// Opens the target region of the engine whose target is `extensions`; QUARVEL_REGION_END closes it.
#define QUARVEL_REGION_BEGIN(extensions)  \
  QUARVEL_ENGINE_PRAGMA(GCC push_options) \
  QUARVEL_ENGINE_PRAGMA(GCC target(extensions))
#define QUARVEL_REGION_END QUARVEL_ENGINE_PRAGMA(GCC pop_options)

#define QUARVEL_ENGINE_DECLARE(engine, extensions, ...) \
  QUARVEL_REGION_BEGIN(extensions)                      \
  namespace host::engine {                              \
  __VA_ARGS__                                           \
  }                                                     \
  QUARVEL_REGION_END
