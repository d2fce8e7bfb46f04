// q8_0 vector-kernel instances for float32 activations.
#include "common/int8_q8_0.h"

const q8_0_launchers q8_0_float_launchers = make_q8_0_launchers<float>();
