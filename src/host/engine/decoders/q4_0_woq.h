// Host decoder of q4_0_woq: q4_0's blocks with the codes in the interleaved nibble order
// (formats/q4_0_woq.h).
#pragma once

#include "formats/q4_0_woq.h"
#include "host/engine/decoders/decoder.h"
#include "host/engine/decoders/nibbles.h"

QUARVEL_ENGINE_BEGIN

using q4_0_woq_decoder = nibble_table_decoder<q4_0_woq_layout>;

// The decoder of the format's launches.
template <>
struct decoder_of<q4_0_woq_format> : nibble_table_decoder_of<q4_0_woq_layout> {};

QUARVEL_ENGINE_END
