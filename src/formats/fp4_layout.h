// fp4 (qtype 16): a code plane of 32 bytes per 64-weight block (byte t holds weight t in its low
// nibble and weight 32 + t in its high nibble), then a plane of one fp16 scale per block, both
// in row order. A code is a sign bit (bit 3) and a magnitude index m (bits 0-2); it decodes to
// the half with low byte 0 and high byte 40 + 16m (m < 2) or 56 + 2m, ORed with 0x80 for a
// negative sign: +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6. The weight is that half times the block's
// scale, rounded once.
#pragma once

#include <array>
#include <cstdint>

#include "formats/layout.h"

namespace formats {

// What an fp4 code spells: a code is a sign and a magnitude index m.
struct fp4_codes {
  static constexpr uint8_t sign_bit = 0x08;        // the sign of a code
  static constexpr uint8_t magnitude_mask = 0x07;  // the magnitude index m of a code
  // The high byte of a code's half: small_base + (m << small_shift) for m < small_magnitudes,
  // large_base + (m << large_shift) above, ORed with half_sign for a negative code.
  static constexpr int small_magnitudes = 2;
  static constexpr uint8_t small_base = 40;
  static constexpr int small_shift = 4;
  static constexpr uint8_t large_base = 56;
  static constexpr int large_shift = 1;
  static constexpr uint8_t half_sign = 0x80;

  static constexpr uint8_t high_byte(int code) {
    const int m = code & magnitude_mask;
    const int magnitude = m < small_magnitudes ? small_base + (m << small_shift)
                                               : large_base + (m << large_shift);
    return static_cast<uint8_t>(magnitude | ((code & sign_bit) ? half_sign : 0));
  }
};

}  // namespace formats

struct fp4_layout : formats::nibble_table_layout<formats::nibble_order::split, 1>,
                    formats::fp4_codes {
  static constexpr int qtype = 16;
  // The codes' halves: the high byte above, the low byte 0.
  static constexpr std::array<uint16_t, 16> values = [] {
    std::array<uint16_t, 16> v{};
    for (int q = 0; q < 16; ++q) {
      v[q] = static_cast<uint16_t>(formats::fp4_codes::high_byte(q) << 8);
    }
    return v;
  }();
};
static_assert(formats::blocks_listed<fp4_layout>::value);
