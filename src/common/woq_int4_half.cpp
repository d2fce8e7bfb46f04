// q4_0_woq batch-kernel instances for float16 activations.
#include "common/woq_int4.h"

const q4_0_woq_launchers q4_0_woq_half_launchers = make_q4_0_woq_launchers<sycl::half>();
