// q4_k (qtype 27): super-blocks of 256 weights, eight sub-blocks of 32, in three planes: quants
// (128 bytes per super-block, sub-block j in bytes 16 j to 16 j + 15, weight 32 j + u in the low
// nibble of byte 16 j + u and weight 32 j + 16 + u in its high nibble), sub_scales (16 bytes: an
// unsigned scale and min per sub-block) and super_scales (4 bytes: the fp16 factors d and dmin).
// Code q of sub-block j stands for half(d * scale_j * q - dmin * min_j) with the arithmetic in
// fp32.
#pragma once

#include <array>
#include <cstdint>

#include "formats/layout.h"

struct q4_k_layout {
  static constexpr int qtype = 27;
  static constexpr int block_weights = 256;
  enum plane { quants, sub_scales, super_scales };
  static constexpr std::array<uint32_t, 3> plane_bytes = {128, 16, 4};
  static constexpr int quants_bytes = plane_bytes[quants];              // of one super-block
  static constexpr int sub_scales_bytes = plane_bytes[sub_scales];      // of one super-block
  static constexpr int super_scales_bytes = plane_bytes[super_scales];  // of one super-block

  // quants: sub-block j's codes in its group of code bytes, in nibble order `order`.
  static constexpr int sub_blocks = 8;
  static constexpr int sub_block_weights = block_weights / sub_blocks;
  static constexpr int group_bytes = sub_block_weights * formats::nibble_bits / 8;
  static constexpr formats::nibble_order order = formats::nibble_order::split;

  // sub_scales: one record of sub_record_bytes per sub-block, its unsigned scale at byte
  // scale_byte and its unsigned min at byte min_byte.
  static constexpr int sub_record_bytes = 2;
  static constexpr int scale_byte = 0;
  static constexpr int min_byte = 1;

  // super_scales: the fp16 factors, d at half d_half and dmin at half dmin_half.
  static constexpr int d_half = 0;
  static constexpr int dmin_half = 1;

  static_assert(group_bytes * sub_blocks == quants_bytes);
  static_assert(sub_record_bytes * sub_blocks == sub_scales_bytes);
  static_assert(2 * 2 == super_scales_bytes, "two fp16 factors");
};
static_assert(formats::blocks_listed<q4_k_layout>::value);
