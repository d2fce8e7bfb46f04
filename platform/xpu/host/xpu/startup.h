// The start-up of the host xpu device. When libhostxpu loads, it brings its devices up and reads
// the settings HOSTXPU_DEVICES (the devices), HOSTXPU_KERNELS (the host-kernel mode) and
// HOSTXPU_ISA (the host engine), whichever module loads it: hostxpu, quarvel or a C++ program.
// A setting that cannot be applied is not ignored: its error is kept here, every module that
// brings the device up fails its import with it, and get_queue_from_stream throws it.
#pragma once

#include <string>

namespace xpu {

// "" when every setting was applied; otherwise the error of the first one that failed, which
// names its variable (for example "HOSTXPU_KERNELS must be \"fast\" or \"esimd\", got \"gpu\"").
const std::string& startup_error();

}  // namespace xpu
