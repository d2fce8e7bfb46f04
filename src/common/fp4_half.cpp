// fp4 vector-kernel instances for float16 activations.
#include "common/fp4.h"

const fp4_launchers fp4_half_launchers = make_fp4_launchers<sycl::half>();
