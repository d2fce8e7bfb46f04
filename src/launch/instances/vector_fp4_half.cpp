// The fp4 vector-kernel instances for half activations.
#include "launch/vector_launchers.h"

template struct vector_table<fp4_format, sycl::half>;
