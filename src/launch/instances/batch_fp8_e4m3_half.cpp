// The fp8_e4m3 batch-kernel instances for half activations.
#include "launch/batch_launchers.h"

template struct batch_table<fp8_e4m3_format, sycl::half>;
