// Tiled-kernel instances of fp8_e5m2: every parameter set on both lane counts.
#include "new/tiled.h"

template const new_path_table& new_path_launchers<19>();
