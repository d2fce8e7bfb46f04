// fp8_e4m3 (qtype 15): a code plane of one byte per weight, weight row after weight row, then a
// scale plane of one little-endian float32 scale per 64-weight block in the same order. A code
// becomes the pattern (code << 8) | 0x80 of fp8_e5m2 (formats/fp8_e5m2_layout.h), shifted right
// by one as a signed 16-bit value and ANDed with 0xBFFF, which moves the four exponent bits into
// half's exponent field unchanged; the half it spells is multiplied by the block's scale
// converted to half (round to nearest even), the product rounded once. Stored weights were made
// for exactly this decode (values half a step away from zero, a factor of 2^-8 in every value),
// so it stays as it is.
#pragma once

#include <cstdint>

#include "formats/fp8_e5m2_layout.h"
#include "formats/layout.h"

struct fp8_e4m3_layout : formats::code_and_scale_layout<64, 4> {
  static constexpr int qtype = 15;
  using pattern_layout = fp8_e5m2_layout;  // the layout of the patterns shifted

  // Code c stands for the half with bits (fp8_e5m2 pattern >> pattern_shift) & keep_mask, the
  // shift arithmetic (the sign bit is copied).
  static constexpr int pattern_shift = 1;
  static constexpr uint16_t keep_mask = 0xBFFF;
  static constexpr uint16_t unscaled(uint8_t c) {
    const int16_t p = static_cast<int16_t>(pattern_layout::pattern(c));
    return static_cast<uint16_t>((p >> pattern_shift) & keep_mask);
  }
};
static_assert(formats::blocks_listed<fp8_e4m3_layout>::value);
