// The two fp16 kernels (qtype 12), one per input width; formats/fp16.h has the two layouts.
//
// The kernel for an input width of 4096: half weights in feature tiles, all arithmetic in
// half precision.
//
// Weight layout (formats/fp16.h): feature tile t (output features 16t .. 16t + 15) is the
// [4096][16] transpose of those 16 weight rows, 131072 bytes at byte 131072 t; W[16t + f][k] is
// its half 16k + f.
// Activations: rows of 4096 halves. Output: rows of 16 * (work-groups along dimension 0) halves.
//
// A work-group of 64 work-items owns one feature tile and one chunk of 128 rows. Work-item l
// keeps the tile's weights of input features 64l .. 64l + 63 in registers and takes the rows four
// at a time: per row and feature it sums its 64 products in ascending k, leaves the 16 sums of
// each row in local memory, and work-items 0 .. 3 (one per row of the four) add up the 64
// partial sums of their row and store the 16 results. Rows at or past batch_size are neither
// read nor stored.
//
// Order of operations of one result (every product and add a half operation):
//   p(l)   = (((0 + w(64l) x(64l)) + w(64l + 1) x(64l + 1)) + ...) + w(64l + 63) x(64l + 63)
//   E1     = ((p(0) + p(2)) + ...) + p(30),  O1 the same over p(1) .. p(31),
//   E2, O2 the same over p(32) .. p(63),
//   result = (E1 + O1) + (E2 + O2).
//
// Offsets into the buffers are formed in 64 bits.
//
// The kernel for an input width of 11008: half weights in plain row-major order
// ([output_size][11008]), all arithmetic in half precision.
//
// A work-group of 11 x 4 work-items computes four output features for every row. Work-item
// (k, n) (local ids along dimensions 0 and 1) works on weight row 4 gid + n and keeps its chunks
// k, k + 11, k + 22, ... (chunks of 128 halves; 8 of them for k < 9, 7 for k = 9 and 10) in
// registers; it takes the rows four at a time, sums each row's products in 16 lanes, folds the
// lanes by halving and leaves one half per row in its slot of the 384-byte local buffer. Work-
// item (0, 0) adds up the 11 slots (and a twelfth slot of zeros) of each feature and stores the
// four features of each row as one 8-byte block. Rows at or past batch_size are neither read,
// multiplied nor stored.
//
// Order of operations of one result (every product and add a half operation):
//   lane j of work-item k adds, from +0, the products of columns 128 (k + 11 i) + 16 q + j in
//   ascending i (step) and q (chunk of 16 columns);
//   x_k = the lanes folded by halving (lanes 0-7 + 8-15, then 0-3 + 4-7, 0-1 + 2-3, 0 + 1);
//   result = [((x0 + x4) + x8) + ((x2 + x6) + x10)] + [((x1 + x5) + x9) + ((x3 + x7) + x11)],
//   x11 = +0.
//
// Output rows are 4 * (work-groups along dimension 0) halves apart. Offsets into the buffers
// are formed in 64 bits.
#pragma once

#include <cstdint>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp16.h"
#include "kernels/shared.h"

// Local memory that the kernel of `in_features` declares. 4096: it uses the first 8192 bytes,
// for each row of a quad the 16 partial sums of each of the 64 work-items. 11008: for each of
// the work-group's four features, 12 slots of four halves (one per row of a quad).
constexpr uint32_t fp16_slm_bytes(uint32_t in_features) {
  return in_features == fp16_format::tiled_width ? 16384 : 384;
}

namespace fp16_detail {

using sycl::ext::intel::esimd::simd;
namespace esimd = sycl::ext::intel::esimd;
namespace lsc = sycl::ext::intel::experimental::esimd;

}  // namespace fp16_detail

namespace fp16_4096_detail {

using namespace fp16_detail;

using kernels::work_group_barrier;

constexpr uint32_t kWidth = fp16_format::tiled_width;
constexpr uint32_t kRowBytes = kWidth * 2;
constexpr uint64_t kTileBytes = fp16_format::tile_bytes;
static_assert(kTileBytes == kWidth * 16 * 2);
constexpr uint32_t kRowsPerChunk = 128;

// Offsets of the four rows of a row quad from its first row.
constexpr uint32_t baseOffsetInc4[4] = {0, 1, 2, 3};

// The first four rows of row chunk g, read from the work-item's private copy of the table.
ESIMD_INLINE simd<uint32_t, 4> first_rows(uint32_t g) SYCL_ESIMD_FUNCTION {
  uint32_t offsets[4] = {baseOffsetInc4[0], baseOffsetInc4[1], baseOffsetInc4[2],
                         baseOffsetInc4[3]};
  simd<uint32_t, 4> rows;
  rows.copy_from(offsets);
  return rows + kRowsPerChunk * g;
}

// Work-item l's 64 inputs of each row of the quad that lies below batch_size into halves
// 64r .. 64r + 63 of x; the lanes of other rows keep what they held.
ESIMD_INLINE void load_row_quad(simd<sycl::half, 512>& x, const unsigned char* input,
                                const simd<uint32_t, 4>& rows, uint32_t batch_size,
                                uint32_t l) SYCL_ESIMD_FUNCTION {
  for (int r = 0; r < 4; ++r) {
    const uint32_t row = rows[r];
    if (row >= batch_size) continue;
    const unsigned char* p =
        input + static_cast<uint64_t>(row) * kRowBytes + static_cast<uint64_t>(l) * 128;
    simd<uint32_t, 32> words =
        lsc::lsc_block_load<uint32_t, 32, lsc::lsc_data_size::default_size, lsc::cache_hint::cached,
                            lsc::cache_hint::cached>(reinterpret_cast<const uint32_t*>(p));
    x.template select<64, 1>(64 * r) = words.template bit_cast_view<sycl::half>();
  }
}

// Sum of the 32 partial-sum slots at local byte `base` (slot s in halves 16s .. 16s + 15):
// the even slots and the odd slots each added in ascending order, then the two sums.
ESIMD_INLINE simd<sycl::half, 16> reduce_slots(uint32_t base) SYCL_ESIMD_FUNCTION {
  simd<sycl::half, 512> slots;
  for (int q = 0; q < 4; ++q) {
    slots.template select<128, 1>(128 * q) = esimd::slm_block_load<sycl::half, 128>(base + 256 * q);
  }
  simd<sycl::half, 32> sum = slots.template select<32, 1>(0);
  for (int s = 1; s < 16; ++s) {
    simd<sycl::half, 32> next = slots.template select<32, 1>(32 * s);
    sum = sum + next;
  }
  simd<sycl::half, 16> even = sum.template select<16, 1>(0);
  simd<sycl::half, 16> odd = sum.template select<16, 1>(16);
  return even + odd;
}

}  // namespace fp16_4096_detail

ESIMD_INLINE void gemmCommonDim4096Fp16V0(unsigned char* weight, unsigned char* input,
                                          unsigned char* output, int batch_size,
                                          sycl::nd_item<2>& it) SYCL_ESIMD_FUNCTION {
  using namespace fp16_4096_detail;
  esimd::slm_init<fp16_slm_bytes(fp16_format::tiled_width)>();

  const uint32_t l = static_cast<uint32_t>(it.get_local_linear_id());
  const uint64_t t = it.get_group(0);
  const uint32_t g = static_cast<uint32_t>(it.get_group(1));
  const uint64_t row_stride = 16 * static_cast<uint64_t>(it.get_group_range(0));
  const uint32_t chunks = static_cast<uint32_t>(it.get_group_range(1));
  const uint32_t rows_total = static_cast<uint32_t>(batch_size);
  const uint32_t count =
      g < chunks - 1 ? kRowsPerChunk / 4 : (rows_total - kRowsPerChunk * g + 3) >> 2;
  simd<uint32_t, 4> rows = first_rows(g);

  // The tile's weights of this work-item's 64 input features: half 16j + f is the weight of
  // feature 16t + f at input feature 64l + j.
  simd<sycl::half, 1024> w;
  const unsigned char* wp = weight + t * kTileBytes + static_cast<uint64_t>(l) * 2048;
  for (int i = 0; i < 8; ++i) {
    simd<uint32_t, 64> words =
        lsc::lsc_block_load<uint32_t, 64, lsc::lsc_data_size::default_size,
                            lsc::cache_hint::uncached, lsc::cache_hint::uncached>(
            reinterpret_cast<const uint32_t*>(wp + 256 * i));
    w.template select<128, 1>(128 * i) = words.template bit_cast_view<sycl::half>();
  }

  simd<sycl::half, 512> x(sycl::half(0.0f));
  load_row_quad(x, input, rows, rows_total, l);

  for (uint32_t m = 0; m < count; ++m) {
    for (int r = 0; r < 4; ++r) {
      simd<sycl::half, 16> acc(sycl::half(0.0f));
      for (int j = 0; j < 64; ++j) {
        simd<sycl::half, 16> wj = w.template select<16, 1>(16 * j);
        simd<sycl::half, 16> product = wj * x[64 * r + j];
        acc = acc + product;
      }
      esimd::slm_block_store<sycl::half, 16>(2048 * r + 32 * l, acc);
    }
    work_group_barrier();

    if (l < 4) {
      const uint32_t row = rows[l];
      if (row < rows_total) {
        simd<sycl::half, 16> p1 = reduce_slots(2048 * l);
        simd<sycl::half, 16> p2 = reduce_slots(2048 * l + 1024);
        simd<sycl::half, 16> result = p1 + p2;
        unsigned char* op = output + 2 * (static_cast<uint64_t>(row) * row_stride + 16 * t);
        lsc::lsc_block_store<uint32_t, 8, lsc::lsc_data_size::default_size,
                             lsc::cache_hint::write_back, lsc::cache_hint::write_back>(
            reinterpret_cast<uint32_t*>(op), result.template bit_cast_view<uint32_t>());
      }
    }
    rows = rows + 4u;
    work_group_barrier();

    if (m + 1 < count) load_row_quad(x, input, rows, rows_total, l);
  }
}

namespace fp16_11008_detail {

using namespace fp16_detail;

constexpr uint64_t kRowBytes = fp16_format::plain_width * 2;  // one weight or input row
constexpr uint64_t kChunkBytes = 256;                         // 128 halves
constexpr uint64_t kStepBytes = 11 * 256;  // from one chunk of a work-item to its next
constexpr uint64_t kQuadBytes = 4 * kRowBytes;

// Word indexes of the two 32-bit words of a local-memory slot (entries 2 and 3 unused).
constexpr uint32_t baseOffsetInc2[4] = {0, 1, 0, 0};

ESIMD_INLINE simd<uint32_t, 64> load_chunk_words(const unsigned char* p,
                                                 bool weight) SYCL_ESIMD_FUNCTION {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(p);
  if (weight) {
    return lsc::lsc_block_load<uint32_t, 64, lsc::lsc_data_size::default_size,
                               lsc::cache_hint::cached, lsc::cache_hint::uncached>(words);
  }
  return lsc::lsc_block_load<uint32_t, 64, lsc::lsc_data_size::default_size,
                             lsc::cache_hint::cached, lsc::cache_hint::cached>(words);
}

}  // namespace fp16_11008_detail

ESIMD_INLINE void gemmCommonDim11008Fp16NoReshape(unsigned char* weight, unsigned char* input,
                                                  unsigned char* output, int batch_size,
                                                  sycl::nd_item<2>& it) SYCL_ESIMD_FUNCTION {
  using namespace fp16_11008_detail;
  esimd::slm_init<fp16_slm_bytes(fp16_format::plain_width)>();

  const uint32_t k_index = static_cast<uint32_t>(it.get_local_id(0));
  const uint32_t n_index = static_cast<uint32_t>(it.get_local_id(1));
  const uint64_t gid = it.get_group(0);
  const uint64_t groups = it.get_group_range(0);
  const uint64_t row_stride = 4 * groups;

  // Byte addresses of the two words of this work-item's slot and of slot 11 of its row,
  // from a private copy of the word-index table.
  uint32_t table[4] = {baseOffsetInc2[0], baseOffsetInc2[1], baseOffsetInc2[2], baseOffsetInc2[3]};
  simd<uint32_t, 2> word = esimd::gather<uint32_t, 2>(table, simd<uint32_t, 2>(0u, 4u));
  simd<uint32_t, 2> own_slot = (word + 2 * k_index) * 4u + 96 * n_index;
  simd<uint32_t, 2> zero_slot = word * 4u + (88 + 96 * n_index);

  const int steps = k_index < 9 ? 8 : 7;
  const uint64_t weight_offset =
      2 * (44032 * gid + 11008 * static_cast<uint64_t>(n_index)) + kChunkBytes * k_index;
  const int row_groups = (batch_size + 3) >> 2;
  const uint32_t rows_total = static_cast<uint32_t>(batch_size);

  simd<sycl::half, 1024> w(sycl::half(0.0f));
  for (int i = 0; i < steps; ++i) {
    w.template select<128, 1>(128 * i) =
        load_chunk_words(weight + weight_offset + kStepBytes * i, true)
            .template bit_cast_view<sycl::half>();
  }

  simd<sycl::half, 512> x(sycl::half(0.0f));
  for (int g = 0; g < row_groups; ++g) {
    const uint32_t first_row = 4 * static_cast<uint32_t>(g);
    const uint64_t input_offset = kChunkBytes * k_index + kQuadBytes * g;
    simd<sycl::half, 64> acc(sycl::half(0.0f));
    for (int i = 0; i < steps; ++i) {
      for (int r = 0; r < 4; ++r) {
        if (first_row + r >= rows_total) continue;
        x.template select<128, 1>(128 * r) =
            load_chunk_words(input + input_offset + kStepBytes * i + kRowBytes * r, false)
                .template bit_cast_view<sycl::half>();
      }
      for (int r = 0; r < 4; ++r) {
        if (first_row + r >= rows_total) continue;
        simd<sycl::half, 16> a = acc.template select<16, 1>(16 * r);
        for (int q = 0; q < 8; ++q) {
          simd<sycl::half, 16> wq = w.template select<16, 1>(128 * i + 16 * q);
          simd<sycl::half, 16> xq = x.template select<16, 1>(128 * r + 16 * q);
          simd<sycl::half, 16> product = wq * xq;
          a = a + product;
        }
        acc.template select<16, 1>(16 * r) = a;
      }
    }

    simd<sycl::half, 4> sums;
    for (int r = 0; r < 4; ++r) {
      sums[r] = kernels::pairwise_halves<16>(acc.template select<16, 1>(16 * r))[0];
    }
    simd<uint32_t, 2> sum_words = sums.template bit_cast_view<uint32_t>();
    esimd::slm_scatter<uint32_t, 2>(own_slot, sum_words);
    if (k_index == 0) esimd::slm_scatter<uint32_t, 2>(zero_slot, simd<uint32_t, 2>(0u));
    esimd::fence<esimd::memory_kind::local>();
    esimd::barrier();

    if (k_index == 0 && n_index == 0) {
      simd<sycl::half, 192> e;
      e.template select<128, 1>(0) = esimd::slm_block_load<sycl::half, 128>(0);
      e.template select<64, 1>(128) = esimd::slm_block_load<sycl::half, 64>(256);
      // t[4j + n] = T_n[j]: halves 4j .. 4j + 3 are the four features of row 4g + j.
      simd<sycl::half, 16> t;
      for (int n = 0; n < 4; ++n) {
        const int a = 48 * n;
        simd<sycl::half, 16> s = e.template select<16, 1>(a);
        simd<sycl::half, 16> s1 = e.template select<16, 1>(a + 16);
        simd<sycl::half, 16> s2 = e.template select<16, 1>(a + 32);
        s = s + s1;
        s = s + s2;
        simd<sycl::half, 8> lo = s.template select<8, 1>(0);
        simd<sycl::half, 8> hi = s.template select<8, 1>(8);
        simd<sycl::half, 8> h = lo + hi;
        simd<sycl::half, 4> h0 = h.template select<4, 1>(0);
        simd<sycl::half, 4> h1 = h.template select<4, 1>(4);
        t.template select<4, 4>(n) = h0 + h1;
      }
      for (int j = 0; j < 4; ++j) {
        if (first_row + j >= rows_total) continue;
        simd<sycl::half, 4> features = t.template select<4, 1>(4 * j);
        unsigned char* op =
            output + 2 * ((static_cast<uint64_t>(first_row) + j) * row_stride + 4 * gid);
        lsc::lsc_block_store<uint32_t, 2, lsc::lsc_data_size::default_size,
                             lsc::cache_hint::write_back, lsc::cache_hint::write_back>(
            reinterpret_cast<uint32_t*>(op), features.template bit_cast_view<uint32_t>());
      }
    }
    esimd::fence<esimd::memory_kind::local>();
    esimd::barrier();
  }
}
