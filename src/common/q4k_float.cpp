// q4_k vector-kernel instances for float32 activations.
#include "common/q4k.h"

const q4_k_launchers q4_k_float_launchers = make_q4_k_launchers<float>();
