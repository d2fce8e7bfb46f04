// The q4_0_woq tiled-kernel instances for half activations.
#include "formats/q4_0_woq.h"
#include "launch/tiled_launchers.h"

template struct tiled_table<q4_0_woq_format::qtype, sycl::half>;
