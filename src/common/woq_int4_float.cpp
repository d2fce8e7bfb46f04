// q4_0_woq batch-kernel instances for float32 activations.
#include "common/woq_int4.h"

const q4_0_woq_launchers q4_0_woq_float_launchers = make_q4_0_woq_launchers<float>();
