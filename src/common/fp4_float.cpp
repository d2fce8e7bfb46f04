// fp4 vector-kernel instances for float32 activations.
#include "common/fp4.h"

const fp4_launchers fp4_float_launchers = make_fp4_launchers<float>();
