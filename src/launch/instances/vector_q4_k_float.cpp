// The q4_k vector-kernel instances for float activations.
#include "launch/vector_launchers.h"

template struct vector_table<q4_k_format, float>;
