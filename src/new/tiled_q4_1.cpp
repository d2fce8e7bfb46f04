// Tiled-kernel instances of q4_1: every parameter set on both lane counts.
#include "new/tiled.h"

template const new_path_table& new_path_launchers<3>();
