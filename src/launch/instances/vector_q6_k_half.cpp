// The q6_k vector-kernel instances for half activations.
#include "launch/vector_launchers.h"

template struct vector_table<q6_k_format, sycl::half>;
