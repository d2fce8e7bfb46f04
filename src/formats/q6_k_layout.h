// q6_k (qtype 26): super-blocks of 256 weights, 16 sub-blocks of 16, each weight a 6-bit code c
// standing for y = c - 32, in four planes: plane2 (64 bytes per super-block, the high 2 bits of
// every code), plane4 (128 bytes, the low 4 bits), sub_scales (16 signed bytes, one per
// sub-block) and super_scale (one fp16 d). Weight k of sub-block j stands for
// half(d * sc_j * y_k), both products exact in fp32.
#pragma once

#include <array>
#include <cstdint>

#include "formats/layout.h"

struct q6_k_layout {
  static constexpr int qtype = 26;
  static constexpr int block_weights = 256;
  enum plane { plane2, plane4, sub_scales, super_scale };
  static constexpr std::array<uint32_t, 4> plane_bytes = {64, 128, 16, 2};
  static constexpr int plane2_bytes = plane_bytes[plane2];            // of one super-block
  static constexpr int plane4_bytes = plane_bytes[plane4];            // of one super-block
  static constexpr int sub_scales_bytes = plane_bytes[sub_scales];    // of one super-block
  static constexpr int super_scale_bytes = plane_bytes[super_scale];  // of one super-block

  static constexpr int sub_blocks = 16;  // each with one signed byte scale in sub_scales
  static constexpr int sub_block_weights = block_weights / sub_blocks;
  static_assert(sub_blocks == sub_scales_bytes);

  // A code's low bits lie in plane4, its high bits in plane2; it stands for c - code_offset.
  static constexpr int low_bits = 4;
  static constexpr int high_bits = 2;
  static constexpr int code_offset = 1 << (low_bits + high_bits - 1);

  // The codes as 32-bit words, 4 weights each: byte t of word k is the code of weight 4 k + t.
  // Its low bits are the nibble at bit plane4_shift(k) of byte t of plane4 word plane4_word(k),
  // its high bits bits plane2_shift(k) + 1 and plane2_shift(k) of byte t of plane2 word
  // plane2_word(k).
  static constexpr int plane4_word(int k) { return k / 2; }
  static constexpr int plane4_shift(int k) { return k % 2 == 0 ? 4 : 0; }
  static constexpr int plane2_word(int k) { return k / 4; }
  static constexpr int plane2_shift(int k) { return 6 - 2 * (k % 4); }

  // Both decodes build the codes in place, in every byte of a word at once: the plane4 bits
  // moved up by plane4_align(k) (to bits 7..4) into a, the plane2 bits by plane2_align(k) (to
  // bits 7, 6) into b, the code is ((b >> gap) & high_mask) | ((a >> low_down) & low_mask).
  static constexpr int plane4_align(int k) { return 8 - low_bits - plane4_shift(k); }
  static constexpr int plane2_align(int k) { return 8 - high_bits - plane2_shift(k); }
  static constexpr int gap = 8 - high_bits - low_bits;
  static constexpr int low_down = 8 - low_bits;
  static constexpr uint8_t high_mask = ((1 << high_bits) - 1) << low_bits;
  static constexpr uint8_t low_mask = (1 << low_bits) - 1;
};
static_assert(formats::blocks_listed<q6_k_layout>::value);
