// The fp4 vector-kernel instances for float activations.
#include "launch/vector_launchers.h"

template struct vector_table<fp4_format, float>;
