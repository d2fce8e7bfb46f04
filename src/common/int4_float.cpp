// q4_0 batch-kernel instances for float32 activations.
#include "common/int4_q4_0.h"

const q4_0_launchers q4_0_float_launchers = make_q4_0_launchers<float>();
