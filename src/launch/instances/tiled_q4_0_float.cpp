// The q4_0 tiled-kernel instances for float activations.
#include "formats/q4_0.h"
#include "launch/tiled_launchers.h"

template struct tiled_table<q4_0_format::qtype, float>;
