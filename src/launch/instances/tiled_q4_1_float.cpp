// The q4_1 tiled-kernel instances for float activations.
#include "formats/q4_1.h"
#include "launch/tiled_launchers.h"

template struct tiled_table<q4_1_format::qtype, float>;
