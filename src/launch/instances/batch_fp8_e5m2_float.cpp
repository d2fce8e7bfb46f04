// The fp8_e5m2 batch-kernel instances for float activations.
#include "launch/batch_launchers.h"

template struct batch_table<fp8_e5m2_format, float>;
