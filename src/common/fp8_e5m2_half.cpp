// fp8_e5m2 batch-kernel instances for float16 activations.
#include "common/fp8.h"

const fp8_launchers fp8_e5m2_half_launchers = make_fp8_e5m2_launchers<sycl::half>();
