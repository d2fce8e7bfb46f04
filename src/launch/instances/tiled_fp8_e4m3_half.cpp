// The fp8_e4m3 tiled-kernel instances for half activations.
#include "formats/fp8_e4m3.h"
#include "launch/tiled_launchers.h"

template struct tiled_table<fp8_e4m3_format::qtype, sycl::half>;
