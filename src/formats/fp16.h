// fp16 (qtype 12): plain halves in feature tiles or plain rows (formats/fp16_layout.h). The
// kernels read the weights as they are; there is no decode.
#pragma once

#include "formats/fp16_layout.h"

struct fp16_format : fp16_layout {};
