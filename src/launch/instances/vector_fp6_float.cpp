// The fp6 vector-kernel instances for float activations.
#include "launch/vector_launchers.h"

template struct vector_table<fp6_format, float>;
