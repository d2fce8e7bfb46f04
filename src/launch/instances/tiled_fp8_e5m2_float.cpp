// The fp8_e5m2 tiled-kernel instances for float activations.
#include "formats/fp8_e5m2.h"
#include "launch/tiled_launchers.h"

template struct tiled_table<fp8_e5m2_format::qtype, float>;
