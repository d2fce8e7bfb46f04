// Host decoder of q4_0: 64-weight blocks of 4-bit codes in the split nibble order and one fp16
// scale d each (formats/q4_0.h); code q stands for half(q - 8) * d.
#pragma once

#include "formats/q4_0.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/decoders/nibbles.h"

QUARVEL_ENGINE_BEGIN

using q4_0_decoder = nibble_table_decoder<q4_0_layout>;

// The decoder of the format's launches.
template <>
struct decoder_of<q4_0_format> : nibble_table_decoder_of<q4_0_layout> {};

QUARVEL_ENGINE_END
