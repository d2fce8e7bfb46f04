// fp8_e5m2 (qtype 19): a code plane of one byte per weight, weight row after weight row, in
// blocks of 64 weights; 4 bytes per block follow the code plane (the buffer is sized like
// fp8_e4m3's) and are never read. A code c is the weight whose half has bits (c << 8) | 0x80.
// Stored weights were made for exactly this decode (the 0x80 low byte puts every value half a
// step away from zero), so it stays as it is.
#pragma once

#include <array>
#include <cstdint>

#include "formats/layout.h"

struct fp8_e5m2_layout {
  static constexpr int qtype = 19;
  static constexpr int block_weights = 64;
  enum plane { codes, unread };
  static constexpr std::array<uint32_t, 2> plane_bytes = {64, 4};
  static constexpr int code_bytes = plane_bytes[codes];      // code plane bytes of one block
  static constexpr int scale_bytes = 0;                      // no scale plane
  static constexpr int unread_bytes = plane_bytes[unread];  // bytes of a block not read

  // Code c stands for the half with bits (c << code_shift) | low_byte: the code is the high
  // byte of its half.
  static constexpr int code_shift = 8;
  static constexpr uint8_t low_byte = 0x80;
  static constexpr uint16_t pattern(uint8_t c) {
    return static_cast<uint16_t>((c << code_shift) | low_byte);
  }
};
static_assert(formats::blocks_listed<fp8_e5m2_layout>::value);
