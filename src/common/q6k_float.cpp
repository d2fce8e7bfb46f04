// q6_k vector-kernel instances for float32 activations.
#include "common/q6k.h"

const q6_k_launchers q6_k_float_launchers = make_q6_k_launchers<float>();
