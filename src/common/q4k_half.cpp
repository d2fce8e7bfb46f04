// q4_k vector-kernel instances for float16 activations.
#include "common/q4k.h"

const q4_k_launchers q4_k_half_launchers = make_q4_k_launchers<sycl::half>();
