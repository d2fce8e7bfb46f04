// The q4_0 batch-kernel instances for half activations.
#include "launch/batch_launchers.h"

template struct batch_table<q4_0_format, sycl::half>;
