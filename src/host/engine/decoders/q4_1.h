// Host decoder of q4_1: 64-weight blocks of 4-bit codes in the split nibble order and a (d, m)
// pair of halves each (formats/q4_1.h); code q stands for half(q) * d + m.
#pragma once

#include "formats/q4_1.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/decoders/nibbles.h"

QUARVEL_ENGINE_BEGIN

using q4_1_decoder = nibble_table_decoder<q4_1_layout>;

// The decoder of the format's launches.
template <>
struct decoder_of<q4_1_format> : nibble_table_decoder_of<q4_1_layout> {};

QUARVEL_ENGINE_END
