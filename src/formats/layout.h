// What the layouts of the weight formats (the <format>_layout structs of formats/<format>.h)
// are made of, and the checks that tie each one to its line of formats.h.
//
// A layout states a format once: its planes and their bytes per block in storage order, where
// each code sits, the masks and shifts of its bit tricks and its value tables. The device decode
// of the format (beside its layout in formats/<format>.h) and its host decoder
// (host/decoders/<format>.h) both read it. Plain constants only, no device and no host code:
// this header includes nothing but the standard library and formats.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "formats.h"

namespace formats {

// ---------------------------------------------------------------------------------------------
// Planes
// ---------------------------------------------------------------------------------------------
// A layout L names its planes in storage order in an enum `plane` and gives the bytes each holds
// per block in `plane_bytes`, indexed by that enum. The planes lie back to back, each in row
// order: block b of weight row n is block n * (in_features / block_weights) + b of every plane.

// Byte offset of plane p in a weight buffer of `blocks` blocks.
template <class L>
constexpr uint64_t plane_offset(int p, uint64_t blocks) {
  uint64_t bytes = 0;
  for (int i = 0; i < p; ++i) bytes += L::plane_bytes[i];
  return bytes * blocks;
}

// Bytes of one block, every plane counted.
template <class L>
constexpr uint32_t block_bytes() {
  uint32_t bytes = 0;
  for (uint32_t b : L::plane_bytes) bytes += b;
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Checks against the list
// ---------------------------------------------------------------------------------------------
// Where the list holds the format of `qtype`, or of `name`; -1 where it holds none. Indices, not
// pointers: UndefinedBehaviorSanitizer builds cannot compare a pointer into the list with null in
// a constant expression.
constexpr int list_index_of_qtype(int qtype) {
  for (int i = 0; i < static_cast<int>(std::size(format_list)); ++i) {
    if (format_list[i].qtype == qtype) return i;
  }
  return -1;
}
constexpr int list_index_of_name(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(format_list)); ++i) {
    if (name == format_list[i].name) return i;
  }
  return -1;
}

// The layout's qtype is the one the list gives its name, and the list gives that qtype to no
// other format. Instantiated by every layout header.
template <class L>
struct listed {
  static constexpr int by_name = list_index_of_name(listed_name<L>::value);
  static constexpr int by_qtype = list_index_of_qtype(L::qtype);
  static_assert(by_name >= 0 && format_list[by_name].qtype == L::qtype,
                "the list of formats.h gives this format another qtype");
  static_assert(by_qtype >= 0 && listed_name<L>::value == format_list[by_qtype].name,
                "the list of formats.h gives this qtype to another format");
  static constexpr bool value = true;
};

// A block format's blocks are those of its record: bytes (all planes) and weights.
template <class L>
struct blocks_listed : listed<L> {
  static_assert(block_bytes<L>() == format_of_qtype(L::qtype).block_bytes,
                "the planes of a block do not add up to the list's block bytes");
  static_assert(L::block_weights == format_of_qtype(L::qtype).block_weights,
                "the block weights differ from the list's");
  static constexpr bool value = true;
};

// ---------------------------------------------------------------------------------------------
// Bit patterns
// ---------------------------------------------------------------------------------------------
// Byte b in each byte of a 32-bit word, half pattern h in each half of one.
constexpr uint32_t byte_lanes(uint8_t b) { return uint32_t{b} * 0x01010101u; }
constexpr uint32_t half_lanes(uint16_t h) { return uint32_t{h} * 0x00010001u; }

// The bits of the half of integer v, |v| <= 2048 (exact).
constexpr uint16_t half_bits_of_int(int v) {
  if (v == 0) return 0;
  const uint16_t sign = v < 0 ? 0x8000 : 0;
  uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
  int e = 0;
  while ((a >> e) > 1) ++e;  // a = 2^e + rest
  const uint32_t mantissa = ((a << 10) >> e) & 0x3ff;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e + 15) << 10) | mantissa);
}

// The value of the finite half with bits h, as float (exact).
constexpr float half_value(uint16_t h) {
  const int e = (h >> 10) & 0x1f;
  const int m = h & 0x3ff;
  // (1024 + m) * 2^(e - 25) for normals, m * 2^-24 for subnormals and zeros.
  float v = static_cast<float>(e == 0 ? m : 1024 + m);
  for (int i = 0; i < (e == 0 ? 24 : 25 - e); ++i) v *= 0.5f;
  for (int i = 0; i < e - 25; ++i) v *= 2.0f;
  return (h & 0x8000) ? -v : v;
}

// A format of 64-weight blocks in two planes: a code plane of CODE_BYTES a block, then a scale
// plane of SCALE_BYTES a block.
template <int CODE_BYTES, int SCALE_BYTES>
struct code_and_scale_layout {
  static constexpr int block_weights = 64;
  enum plane { codes, scales };
  static constexpr std::array<uint32_t, 2> plane_bytes = {CODE_BYTES, SCALE_BYTES};
  static constexpr int code_bytes = plane_bytes[codes];    // code plane bytes of one block
  static constexpr int scale_bytes = plane_bytes[scales];  // scale plane bytes of one block

  // Byte offset of the scale plane in the weight buffer.
  static constexpr uint64_t scale_plane(uint64_t in_features, uint64_t output_size) {
    return plane_offset<code_and_scale_layout>(scales, in_features * output_size / block_weights);
  }
};

// ---------------------------------------------------------------------------------------------
// 4-bit codes
// ---------------------------------------------------------------------------------------------
// Two 4-bit codes to a byte. A group of `bytes` code bytes holds 2 * bytes codes in one of two
// orders:
//   split        byte i holds code i in its low nibble and code bytes + i in its high nibble;
//   interleaved  byte i holds code 2i in its low nibble and code 2i + 1 in its high nibble.
enum class nibble_order { split, interleaved };
inline constexpr int nibble_bits = 4;
inline constexpr uint8_t nibble_mask = 0x0F;

// Where the nibbles of a group's bytes go among its codes: the low nibble of byte i is code
// low + i * stride, its high nibble code high + i * stride.
struct nibble_places {
  int low, high, stride;
};
constexpr nibble_places nibble_places_of(nibble_order order, int bytes) {
  return order == nibble_order::split ? nibble_places{0, bytes, 1} : nibble_places{0, 1, 2};
}

// A nibble-table format: 64-weight blocks of 4-bit codes in two planes, a code plane of 32
// bytes a block (the block's codes in nibble order ORDER) and then a scale plane of one record
// of RECORD_HALVES fp16 values a block: the scale d, then, with two, the minimum m. A block has
// only 16 distinct values: code q stands for the half
//   values[q] * d              (one rounding) without a minimum,
//   (values[q] * d) + m        (two roundings: the product, then the sum) with one,
// where values (the deriving layout's table of 16 half patterns) holds each code's exact value.
template <nibble_order ORDER, int RECORD_HALVES>
struct nibble_table_layout : code_and_scale_layout<64 * nibble_bits / 8, 2 * RECORD_HALVES> {
  static constexpr nibble_order order = ORDER;
  static constexpr int record_halves = RECORD_HALVES;
  static constexpr int scale_half = 0;  // the half of d in a record
  static constexpr bool has_min = RECORD_HALVES == 2;
  static constexpr int min_half = 1;  // the half of m in a record that has one
  static_assert(RECORD_HALVES == 1 || RECORD_HALVES == 2, "a scale, or a scale and a minimum");
};

// The value table of codes that stand for q - OFFSET.
template <int OFFSET>
struct offset_int4_values {
  static constexpr int code_offset = OFFSET;
  static constexpr std::array<uint16_t, 16> values = [] {
    std::array<uint16_t, 16> v{};
    for (int q = 0; q < 16; ++q) v[q] = half_bits_of_int(q - OFFSET);
    return v;
  }();
};

}  // namespace formats
