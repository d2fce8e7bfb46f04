// fp8_e4m3 batch-kernel instances for float32 activations.
#include "common/fp8.h"

const fp8_launchers fp8_e4m3_float_launchers = make_fp8_e4m3_launchers<float>();
