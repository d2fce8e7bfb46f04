// The q6_k vector-kernel instances for float activations.
#include "launch/vector_launchers.h"

template struct vector_table<q6_k_format, float>;
