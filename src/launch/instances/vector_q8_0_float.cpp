// The q8_0 vector-kernel instances for float activations.
#include "launch/vector_launchers.h"

template struct vector_table<q8_0_format, float>;
