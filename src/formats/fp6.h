// fp6 (qtype 29): three planes back to back, each in row order with 64-weight blocks: plane4 (32
// bytes a block: bits c3..c0 of every code), plane2 (16 bytes: bits c5, c4) and one fp16 scale
// per block. Code c5..c0 (sign, 3-bit exponent, 2-bit mantissa) decodes to the half with bits
// c5 << 15 | c4..c0 << 8 | 0x80, and the weight is that half times the block's scale, rounded
// once. Within a block, as little-endian words: plane4 word 2l holds the low bits of weights
// 16l .. 16l + 7, word 2l + 1 those of 16l + 8 .. 16l + 15, and plane2 word l the high bits of
// weights 16l .. 16l + 15; the bytes of a word serve the weights 4g + 2, 4g, 4g + 3, 4g + 1 of a
// quarter g in turn.
//
// The constexpr struct fp6_layout uses no ESIMD type (the rest of this header does), so the
// host decoders read it as well. The device decode below it is what every kernel of the
// format calls.
#pragma once

#include <array>
#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/layout.h"
#include "formats/planes.h"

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
static_assert(
    [] {
      for (int c = 0; c < 64; ++c) {
        if (fp6_layout::trick_high_byte(c) != fp6_layout::half_of(c) >> fp6_layout::rest_shift) {
          return false;
        }
      }
      return true;
    }(),
    "the in-place trick builds each code's half");

// fp6 (qtype 29) on the device: the layout above (plane4, plane2 and one fp16
// scale a block; code c5..c0 spells the half c5 << 15 | c4..c0 << 8 | 0x80).
//
// The vector kernels read a row through fp6_format, a step of 256 weights (four blocks) at a
// time.
struct fp6_format : fp6_layout {
  static constexpr bool super_blocks = false;
  static constexpr int step_blocks = 256 / block_weights;  // blocks of a vector-kernel step

  struct planes {
    const uint32_t* plane2;
    const uint32_t* plane4;
    const uint8_t* scales;
  };

  // The planes of a weight buffer at `weight` (device addresses), in the order the decodes read
  // them: plane2, plane4, the scales (the buffer holds plane4 first).
  static planes planes_of(const uint8_t* weight, uint64_t in_features, uint64_t output_size) {
    const uint64_t blocks = in_features * output_size / block_weights;
    return {reinterpret_cast<const uint32_t*>(
                weight + formats::plane_offset<fp6_layout>(fp6_layout::plane2, blocks)),
            reinterpret_cast<const uint32_t*>(
                weight + formats::plane_offset<fp6_layout>(fp6_layout::plane4, blocks)),
            weight + formats::plane_offset<fp6_layout>(fp6_layout::scales, blocks)};
  }

  const uint8_t* plane4_row;  // the row's first plane4 word
  const uint8_t* plane2_row;  // the row's first plane2 word
  const uint8_t* scale_row;   // the row's first scale

  struct raw {
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * plane4_bytes / 4> plane4;
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * plane2_bytes / 4> plane2;
    sycl::ext::intel::esimd::simd<uint32_t, step_blocks * scale_bytes / 4> scales;
  };

  fp6_format(const planes& p, uint64_t in_features, uint64_t row)
      : plane4_row(reinterpret_cast<const uint8_t*>(p.plane4) +
                   row * (in_features / block_weights) * plane4_bytes),
        plane2_row(reinterpret_cast<const uint8_t*>(p.plane2) +
                   row * (in_features / block_weights) * plane2_bytes),
        scale_row(p.scales + row * (in_features / block_weights) * scale_bytes) {}

  // The loads of step s. Code planes bypass L1 and L3; scales may stay in L1.
  ESIMD_INLINE raw load(uint64_t s) const SYCL_ESIMD_FUNCTION {
    using formats::cache_hint;
    constexpr int plane4_words = step_blocks * plane4_bytes / 4;
    constexpr int plane2_words = step_blocks * plane2_bytes / 4;
    constexpr int scale_words = step_blocks * scale_bytes / 4;
    raw r;
    r.plane4 = formats::load_words<plane4_words, cache_hint::uncached, cache_hint::uncached>(
        plane4_row + step_blocks * plane4_bytes * s);
    r.plane2 = formats::load_words<plane2_words, cache_hint::uncached, cache_hint::uncached>(
        plane2_row + step_blocks * plane2_bytes * s);
    r.scales = formats::load_words<scale_words, cache_hint::cached, cache_hint::uncached>(
        scale_row + step_blocks * scale_bytes * s);
    return r;
  }

  // The four scales of the step.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, step_blocks> scales(const raw& r)
      SYCL_ESIMD_FUNCTION {
    return r.scales.template bit_cast_view<sycl::half>();
  }

  // Four codes of a quarter at once: the high bytes of their halves from the plane2 word P
  // (c5, c4 at bits 7, 6 of each byte) and the plane4 word Q (c3..c0 at bits 7..4).
  template <int N>
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<uint32_t, N> combine(
      const sycl::ext::intel::esimd::simd<uint32_t, N>& p,
      const sycl::ext::intel::esimd::simd<uint32_t, N>& q) SYCL_ESIMD_FUNCTION {
    using formats::byte_lanes;
    return (p & byte_lanes(sign_mask)) |
           (((p & byte_lanes(c4_mask)) | ((q >> gap) & byte_lanes(low_mask))) >> gap);
  }

  // Block j of the step, unscaled, as 64 halves in weight order: output word q holds weights
  // 2q, 2q + 1. Element 4l + g of the expansions serves quarter g of group l. Both forms of the
  // vector kernels decode through it.
  static ESIMD_INLINE sycl::ext::intel::esimd::simd<sycl::half, 64> unscaled(const raw& s, int j)
      SYCL_ESIMD_FUNCTION {
    using sycl::ext::intel::esimd::simd;
    // The expansions put quarter g's plane4 word (2l + g / 2) at element 4l + g, moved up by
    // 0 for even and 4 for odd quarters, and the bytes of every word in the order of byte_weight.
    static_assert(plane4_word(0, 1) == 0 && plane4_word(0, 2) == 1 && plane4_word(1, 0) == 2);
    static_assert(plane4_align(0) == 0 && plane4_align(2) == 0);
    static_assert(plane4_align(1) == plane4_align(3));
    static_assert(byte_weight == std::array<int, 4>{2, 0, 3, 1},
                  "output halves 4g .. 4g + 3 are bytes 1, 3, 0, 2 of a word");
    static_assert(rest_shift == 8, "the bytes built are the halves' high bytes");
    constexpr uint32_t mask = formats::half_lanes(uint16_t{high_mask} << rest_shift);
    constexpr int words4 = plane4_bytes / 4, words2 = plane2_bytes / 4;
    simd<uint32_t, words4> q = s.plane4.template select<words4, 1>(words4 * j);
    simd<uint32_t, words2> p = s.plane2.template select<words2, 1>(words2 * j);
    constexpr int E = block_weights / 4;  // expansion words, one quarter each
    simd<uint32_t, E> q4, p2;
    q4.template select<words4, 2>(0) = q;
    q4.template select<words4, 2>(1) = q << plane4_align(1);
    for (int g = 0; g < 4; ++g) p2.template select<words2, 4>(g) = p << plane2_align(g);
    simd<uint32_t, E> x = combine<E>(p2, q4);
    simd<uint32_t, 2 * E> out;
    out.template select<E, 2>(0) = x & mask;
    out.template select<E, 2>(1) = (x << rest_shift) & mask;
    out = out | formats::half_lanes(half_low_byte);
    return out.template bit_cast_view<sycl::half>();
  }
};
