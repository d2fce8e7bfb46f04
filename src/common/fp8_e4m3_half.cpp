// fp8_e4m3 batch-kernel instances for float16 activations.
#include "common/fp8.h"

const fp8_launchers fp8_e4m3_half_launchers = make_fp8_e4m3_launchers<sycl::half>();
