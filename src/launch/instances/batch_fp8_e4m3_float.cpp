// The fp8_e4m3 batch-kernel instances for float activations.
#include "launch/batch_launchers.h"

template struct batch_table<fp8_e4m3_format, float>;
