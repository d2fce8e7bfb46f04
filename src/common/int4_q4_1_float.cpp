// q4_1 batch-kernel instances for float32 activations.
#include "common/int4_q4_1.h"

const q4_1_launchers q4_1_float_launchers = make_q4_1_launchers<float>();
