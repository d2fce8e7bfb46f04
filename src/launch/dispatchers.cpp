// The dispatchers of formats.h: the dispatcher of a format is its family's dispatcher template
// (batch_family_forward, vector_family_forward, fp16_family_forward) for its format type.
#include "launch/dispatchers.h"

#include "launch/batch_dispatch.h"
#include "launch/fp16.h"
#include "launch/vector_dispatch.h"

#define QUARVEL_DEFINE_DISPATCHER(name, qtype, bytes, weights, family, tiled)              \
  QUARVEL_COMMON_DISPATCHER(name##_batch_forward) {                                        \
    family##_family_forward<name##_format>(input, weight, output, batch_size, in_features, \
                                           output_size, cls);                     \
  }
QUARVEL_FORMATS(QUARVEL_DEFINE_DISPATCHER)
#undef QUARVEL_DEFINE_DISPATCHER
