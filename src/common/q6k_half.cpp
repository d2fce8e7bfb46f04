// q6_k vector-kernel instances for float16 activations.
#include "common/q6k.h"

const q6_k_launchers q6_k_half_launchers = make_q6_k_launchers<sycl::half>();
