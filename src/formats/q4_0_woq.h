// q4_0_woq (qtype 34): q4_0's blocks and planes (formats/q4_0.h) with the interleaved nibble
// order: byte i of a block's 32 code bytes holds weight 2i in its low nibble and weight 2i + 1
// in its high nibble. Code q stands for half(q - 8) * d, the product rounded once to half.
#pragma once

#include "formats/q4_0.h"

struct q4_0_woq_format : formats::scaled_nibbles_format<34, true> {};
