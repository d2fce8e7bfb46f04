// fp6 vector-kernel instances for float16 activations.
#include "common/fp6.h"

const fp6_launchers fp6_half_launchers = make_fp6_launchers<sycl::half>();
