// fp6 (qtype 29): three planes back to back, each in row order with 64-weight blocks: plane4 (32
// bytes a block: bits c3..c0 of every code), plane2 (16 bytes: bits c5, c4) and one fp16 scale
// per block. Code c5..c0 (sign, 3-bit exponent, 2-bit mantissa) decodes to the half with bits
// c5 << 15 | c4..c0 << 8 | 0x80, and the weight is that half times the block's scale, rounded
// once. Within a block, as little-endian words: plane4 word 2l holds the low bits of weights
// 16l .. 16l + 7, word 2l + 1 those of 16l + 8 .. 16l + 15, and plane2 word l the high bits of
// weights 16l .. 16l + 15; the bytes of a word serve the weights 4g + 2, 4g, 4g + 3, 4g + 1 of a
// quarter g in turn.
#pragma once

#include <array>
#include <cstdint>

#include "formats/layout.h"

struct fp6_layout {
  static constexpr int qtype = 29;
  static constexpr int block_weights = 64;
  enum plane { plane4, plane2, scales };
  static constexpr std::array<uint32_t, 3> plane_bytes = {32, 16, 2};
  static constexpr int plane4_bytes = plane_bytes[plane4];  // plane4 bytes of one block
  static constexpr int plane2_bytes = plane_bytes[plane2];  // plane2 bytes of one block
  static constexpr int scale_bytes = plane_bytes[scales];   // scale plane bytes of one block

  // A code's bits c3..c0 lie in plane4, its bits c5, c4 in plane2.
  static constexpr int low_bits = 4;
  static constexpr int high_bits = 2;

  // The weights of a block go in groups l of 16, each of four quarters g of 4 weights. Quarter g
  // of group l has its low bits in each byte of plane4 word plane4_word(l, g), as the nibble at
  // bit plane4_shift(g), and its high bits in each byte of plane2 word plane2_word(l), as bits
  // plane2_shift(g) + 1 (c5) and plane2_shift(g) (c4). Byte b of such a word serves weight
  // 4 g + byte_weight[b] of the quarter.
  static constexpr int group_weights = 16;
  static constexpr int plane4_word(int l, int g) { return 2 * l + g / 2; }
  static constexpr int plane4_shift(int g) { return g % 2 == 0 ? 4 : 0; }
  static constexpr int plane2_word(int l) { return l; }
  static constexpr int plane2_shift(int g) { return 6 - 2 * g; }
  static constexpr std::array<int, 4> byte_weight = {2, 0, 3, 1};

  // The half of code c: c5 at bit sign_shift, c4..c0 from bit rest_shift, low byte
  // half_low_byte.
  static constexpr int sign_shift = 15;
  static constexpr int rest_shift = 8;
  static constexpr uint8_t half_low_byte = 0x80;
  static constexpr int code_bits = low_bits + high_bits;
  static constexpr uint16_t half_of(int c) {
    const int sign = (c >> (code_bits - 1)) & 1;
    const int rest = c & ((1 << (code_bits - 1)) - 1);
    return static_cast<uint16_t>(sign << sign_shift | rest << rest_shift | half_low_byte);
  }

  // Both decodes build the high byte of a code's half in place, in every byte of a word at
  // once: with its plane2 bits moved up by plane2_align(g) (to bits 7, 6) into p and its plane4
  // bits moved up by plane4_align(g) (to bits 7..4) into q, the byte
  //   (p & sign_mask) | (((p & c4_mask) | ((q >> gap) & low_mask)) >> gap)
  // holds c5 at bit 7 and c4..c0 at bits 4..0; high_mask keeps exactly those bits.
  static constexpr int plane2_align(int g) { return 8 - high_bits - plane2_shift(g); }
  static constexpr int plane4_align(int g) { return 8 - low_bits - plane4_shift(g); }
  static constexpr int gap = 8 - high_bits - low_bits;
  static constexpr uint8_t sign_mask = 1 << 7;
  static constexpr uint8_t c4_mask = 1 << (8 - high_bits);
  static constexpr uint8_t low_mask = ((1 << low_bits) - 1) << gap;
  static constexpr uint8_t high_mask = sign_mask | (c4_mask >> gap) | ((1 << low_bits) - 1);

  // The high byte that trick gives for code c, from the bytes of its planes' words.
  static constexpr uint8_t trick_high_byte(int c) {
    const int p = ((c >> low_bits) & ((1 << high_bits) - 1)) << (8 - high_bits);
    const int q = (c & ((1 << low_bits) - 1)) << (8 - low_bits);
    const int high = (p & sign_mask) | (((p & c4_mask) | ((q >> gap) & low_mask)) >> gap);
    return static_cast<uint8_t>(high & high_mask);
  }
};
static_assert(formats::blocks_listed<fp6_layout>::value);
static_assert([] {
  for (int c = 0; c < 64; ++c) {
    if (fp6_layout::trick_high_byte(c) != fp6_layout::half_of(c) >> fp6_layout::rest_shift) {
      return false;
    }
  }
  return true;
}(), "the in-place trick builds each code's half");
