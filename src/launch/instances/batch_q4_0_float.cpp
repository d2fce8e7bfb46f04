// The q4_0 batch-kernel instances for float activations.
#include "launch/batch_launchers.h"

template struct batch_table<q4_0_format, float>;
