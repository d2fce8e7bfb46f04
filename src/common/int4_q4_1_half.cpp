// q4_1 batch-kernel instances for float16 activations.
#include "common/int4_q4_1.h"

const q4_1_launchers q4_1_half_launchers = make_q4_1_launchers<sycl::half>();
