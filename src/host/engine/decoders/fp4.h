// Host decoder of fp4: 64-weight blocks of 4-bit codes, each a sign and a magnitude index, and
// one fp16 scale each (formats/fp4.h).
#pragma once

#include "formats/fp4.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/decoders/nibbles.h"

QUARVEL_ENGINE_BEGIN

using fp4_decoder = nibble_table_decoder<fp4_layout>;

// The decoder of the format's launches.
template <>
struct decoder_of<fp4_format> : nibble_table_decoder_of<fp4_layout> {};

QUARVEL_ENGINE_END
