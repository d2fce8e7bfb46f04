// Host decoder of q4_0_woq: q4_0's blocks (32 code bytes, one half scale d, code q standing for
// half(q - 8) * d) with the codes in the interleaved nibble order: byte i holds weight 2i in its
// low nibble and weight 2i + 1 in its high nibble.
#pragma once

#include <cstdint>

#include "formats/q4_0_woq.h"
#include "host/decoder.h"
#include "host/formats/q4_0.h"

namespace host {

using q4_0_woq_decoder = nibble_table_decoder<offset_int4_table, 2, true>;

// The batch and tiled launchers' planes.
template <>
struct decoder_of<q4_0_woq_format> {
  static q4_0_woq_decoder make(const uint8_t* codes, const uint8_t* scales, int64_t in_features) {
    return {codes, scales, in_features};
  }
};

}  // namespace host
