// q8_0 vector-kernel instances for float16 activations.
#include "common/int8_q8_0.h"

const q8_0_launchers q8_0_half_launchers = make_q8_0_launchers<sycl::half>();
