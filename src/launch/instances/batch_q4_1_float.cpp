// The q4_1 batch-kernel instances for float activations.
#include "launch/batch_launchers.h"

template struct batch_table<q4_1_format, float>;
