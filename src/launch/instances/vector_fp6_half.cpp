// The fp6 vector-kernel instances for half activations.
#include "launch/vector_launchers.h"

template struct vector_table<fp6_format, sycl::half>;
