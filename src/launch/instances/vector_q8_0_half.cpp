// The q8_0 vector-kernel instances for half activations.
#include "launch/vector_launchers.h"

template struct vector_table<q8_0_format, sycl::half>;
