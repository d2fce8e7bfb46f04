// Each engine's host decoders, for the decode test (decode_test.cpp): decode_probe.cpp, compiled
// once per engine, defines decode_rows in the engine's namespace for every quantized format.
#pragma once

#include <cstdint>

#include "host/entries.h"

// decode_rows<F, L>(buffer, in_features, rows, out): the weights of the `rows` weight rows of a
// buffer of format F (layout L), in row order, from the host decoder made as the format's
// launchers make it.
#define QUARVEL_DECODE_PROBES(engine, target)                                                   \
  QUARVEL_ENGINE_DECLARE(                                                                       \
      engine, target, namespace probe {                                                         \
        template <class F, class L>                                                             \
        void decode_rows(const uint8_t* buffer, int64_t in_features, int64_t rows, float* out); \
      })
HOSTSYCL_ENGINES(QUARVEL_DECODE_PROBES)
#undef QUARVEL_DECODE_PROBES
