// fp8_e5m2 batch-kernel instances for float32 activations.
#include "common/fp8.h"

const fp8_launchers fp8_e5m2_float_launchers = make_fp8_e5m2_launchers<float>();
