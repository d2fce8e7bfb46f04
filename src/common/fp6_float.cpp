// fp6 vector-kernel instances for float32 activations.
#include "common/fp6.h"

const fp6_launchers fp6_float_launchers = make_fp6_launchers<float>();
