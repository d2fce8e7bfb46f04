// The decode of every quantized format of formats.h, three ways over the same bytes: the device
// decode (formats/<format>.h) in a one-work-group kernel on the host executor, the host decoder
// (host/decoders/<format>.h) of an engine (a case per engine of the build, skipped with its reason
// on a CPU that does not run it), and a plain scalar decode written here
// from the format's layout (its <format>_layout struct). Every code value of a format meets every
// record of a table of scale records (zeros of both signs, the smallest subnormal, 1, the largest
// finite value, both infinities and NaNs with payloads, a few ordinary values; for a second scale,
// a minimum or sub-block scales, a table of those too), beside random codes that show where each
// weight is taken from.
//
// The three agree bit for bit: the device and scalar halves as half patterns, NaN payloads
// included; the host decoder hands out floats, compared with the device half widened to float,
// which quiets a signaling NaN as every widening of a half does. Where an addition meets two
// NaNs (q4_1's product and minimum), IEEE leaves open which payload survives and the compiler's
// operand order decides it (and differs between builds of one source): there all three are
// compared as NaN only.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats.h"
#include "formats/fp4.h"
#include "formats/fp6.h"
#include "formats/fp8_e4m3.h"
#include "formats/fp8_e5m2.h"
#include "formats/q4_0.h"
#include "formats/q4_0_woq.h"
#include "formats/q4_1.h"
#include "formats/q4_k.h"
#include "formats/q6_k.h"
#include "formats/q8_0.h"
#include "decode_probe.h"
#include "engine_cases.h"
#include "kernels/vector_kernel.h"

namespace {

using sycl::half;
namespace esimd = sycl::ext::intel::esimd;

constexpr int K = 512;  // in_features of every buffer: two vector-kernel steps a row

// fp16 scale records: +0, -0, the smallest subnormal, 1, the largest finite, +inf, -inf, a quiet
// NaN with a payload, a negative signaling NaN with a payload, and an inexact value that makes
// products round.
const std::vector<uint16_t> fp16_scales = {0x0000, 0x8000, 0x0001, 0x3c00, 0x7bff,
                                           0x7c00, 0xfc00, 0x7e2a, 0xfd15, 0x3555};
// float32 scale records: as above, and what only a float holds: its smallest subnormal (rounds to
// zero as half), the smallest half subnormal, the largest finite float (overflows to infinity as
// half) and a value half-way between two halves (rounds to even).
const std::vector<uint32_t> fp32_scales = {
    0x00000000, 0x80000000, 0x00000001, 0x33800000, 0x3f800000, 0x477fe000, 0x7f7fffff,
    0x7f800000, 0xff800000, 0x7fc12345, 0xff812345, 0x3eaaaaab, 0x3f801000};

uint16_t bits(half h) { return h.bits(); }
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
template <class T>
T read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void write(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A weight buffer of a format of layout L: `blocks` blocks in every plane, rows of K weights.
struct alignas(64) line {
  uint8_t b[64];
};
template <class L>
struct weight_buffer {
  explicit weight_buffer(uint64_t block_count)
      : blocks(block_count), lines((block_count * formats::block_bytes<L>() + 63) / 64) {}
  uint8_t* data() { return lines.data()->b; }
  const uint8_t* data() const { return lines.data()->b; }
  // Block b of plane p.
  uint8_t* at(int p, uint64_t b) {
    return data() + formats::plane_offset<L>(p, blocks) + b * L::plane_bytes[p];
  }
  const uint8_t* at(int p, uint64_t b) const {
    return data() + formats::plane_offset<L>(p, blocks) + b * L::plane_bytes[p];
  }
  int64_t rows() const { return static_cast<int64_t>(blocks * L::block_weights / K); }

  uint64_t blocks;
  std::vector<line> lines;
};

// What the scalar decode of one weight found: its half and the code (and, for formats with
// sub-block records, the record bytes) it came from. nan_pair marks a weight whose last
// operation had NaNs on both sides of a commutative operator: which payload survives is the
// compiler's choice of operand order, so only NaN-ness is compared with the scalar half there.
struct scalar_weight {
  uint16_t bits;
  int code;
  int sub_record = -1;
  bool nan_pair = false;
};

bool is_nan(half h) { return (h.bits() & 0x7c00) == 0x7c00 && (h.bits() & 0x03ff) != 0; }

// The code of position t of a group of `bytes` nibble-coded bytes in nibble order `order`.
int nibble_code(const uint8_t* group, formats::nibble_order order, int bytes, int t) {
  const formats::nibble_places at = formats::nibble_places_of(order, bytes);
  for (int i = 0; i < bytes; ++i) {
    if (at.low + i * at.stride == t) return group[i] & formats::nibble_mask;
    if (at.high + i * at.stride == t) return group[i] >> formats::nibble_bits;
  }
  ADD_FAILURE() << "no nibble holds code " << t;
  return 0;
}

// Fills the code bytes of a group of blocks: counting bytes in the first half (every byte value
// at least once when the half holds 256 bytes), random bytes in the second.
void fill_codes(uint8_t* p, int bytes, int index, bool counting, std::mt19937& rng) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = counting ? static_cast<uint8_t>(index * bytes + i) : static_cast<uint8_t>(rng());
  }
}

// ---------------------------------------------------------------------------------------------
// The formats: layout, scale records, buffer, scalar decode
// ---------------------------------------------------------------------------------------------
// Each case type gives the device format F and layout L, the number of records and the blocks
// per record, fills a block with record r, and decodes weight t of block b in scalar code.

// The nibble-table formats: a record is d (and m) from the fp16 table.
template <class Format, class Layout>
struct nibble_table_case {
  using F = Format;
  using L = Layout;
  static_assert(std::is_base_of_v<L, F>);
  static constexpr int code_values = 1 << formats::nibble_bits;
  static constexpr int group_blocks = 16;  // 8 counting, 8 random
  static int records() {
    const int n = static_cast<int>(fp16_scales.size());
    return L::has_min ? n * n : n;
  }
  static void fill(weight_buffer<L>& w, uint64_t b, int r, int i, std::mt19937& rng) {
    fill_codes(w.at(L::codes, b), L::code_bytes, i, i < group_blocks / 2, rng);
    const int n = static_cast<int>(fp16_scales.size());
    uint8_t* record = w.at(L::scales, b);
    write(record + 2 * L::scale_half, fp16_scales[L::has_min ? r / n : r]);
    if constexpr (L::has_min) write(record + 2 * L::min_half, fp16_scales[r % n]);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    const int q = nibble_code(w.at(L::codes, b), L::order, L::code_bytes, t);
    const uint8_t* record = w.at(L::scales, b);
    const half d = half::from_bits(read<uint16_t>(record + 2 * L::scale_half));
    half v;
    if constexpr (std::is_same_v<L, fp4_layout>) {
      // Sign and magnitude index, the half's high byte from the magnitude rule.
      const int m = q & L::magnitude_mask;
      int high = m < L::small_magnitudes ? L::small_base + (m << L::small_shift)
                                         : L::large_base + (m << L::large_shift);
      if (q & L::sign_bit) high |= L::half_sign;
      v = half::from_bits(static_cast<uint16_t>(high << 8));
    } else {
      v = half(static_cast<float>(q - L::code_offset));
    }
    const half product = v * d;
    if constexpr (L::has_min) {
      const half m = half::from_bits(read<uint16_t>(record + 2 * L::min_half));
      return {bits(product + m), q, -1, is_nan(product) && is_nan(m)};
    } else {
      return {bits(product), q};
    }
  }
};

// q8_0: a record is a float32 scale.
struct q8_0_case {
  using F = q8_0_format;
  using L = q8_0_layout;
  static constexpr int code_values = 256;
  static constexpr int group_blocks = 8;  // 4 counting, 4 random
  static int records() { return static_cast<int>(fp32_scales.size()); }
  static void fill(weight_buffer<L>& w, uint64_t b, int r, int i, std::mt19937& rng) {
    fill_codes(w.at(L::codes, b), L::code_bytes, i, i < group_blocks / 2, rng);
    write(w.at(L::scales, b), fp32_scales[r]);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    const int8_t q = static_cast<int8_t>(w.at(L::codes, b)[t]);
    const half d = half(read<float>(w.at(L::scales, b)));
    return {bits(half(static_cast<float>(q)) * d), static_cast<uint8_t>(q)};
  }
};

// fp8_e5m2: no records; the unread bytes hold garbage.
struct fp8_e5m2_case {
  using F = fp8_e5m2_format;
  using L = fp8_e5m2_layout;
  static constexpr int code_values = 256;
  static constexpr int group_blocks = 8;
  static int records() { return 2; }
  static void fill(weight_buffer<L>& w, uint64_t b, int, int i, std::mt19937& rng) {
    fill_codes(w.at(L::codes, b), L::code_bytes, i, i < group_blocks / 2, rng);
    fill_codes(w.at(L::unread, b), L::unread_bytes, i, false, rng);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    const uint8_t c = w.at(L::codes, b)[t];
    return {static_cast<uint16_t>(c << L::code_shift | L::low_byte), c};
  }
};

// fp8_e4m3: a record is a float32 scale.
struct fp8_e4m3_case {
  using F = fp8_e4m3_format;
  using L = fp8_e4m3_layout;
  static constexpr int code_values = 256;
  static constexpr int group_blocks = 8;
  static int records() { return static_cast<int>(fp32_scales.size()); }
  static void fill(weight_buffer<L>& w, uint64_t b, int r, int i, std::mt19937& rng) {
    fill_codes(w.at(L::codes, b), L::code_bytes, i, i < group_blocks / 2, rng);
    write(w.at(L::scales, b), fp32_scales[r]);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    using P = L::pattern_layout;
    const uint8_t c = w.at(L::codes, b)[t];
    const int16_t pattern = static_cast<int16_t>(c << P::code_shift | P::low_byte);
    const half h =
        half::from_bits(static_cast<uint16_t>((pattern >> L::pattern_shift) & L::keep_mask));
    return {bits(h * half(read<float>(w.at(L::scales, b)))), c};
  }
};

// fp6: a record is an fp16 scale.
struct fp6_case {
  using F = fp6_format;
  using L = fp6_layout;
  static constexpr int code_values = 1 << (L::low_bits + L::high_bits);
  static constexpr int group_blocks = 16;
  static int records() { return static_cast<int>(fp16_scales.size()); }
  static void fill(weight_buffer<L>& w, uint64_t b, int r, int i, std::mt19937& rng) {
    fill_codes(w.at(L::plane4, b), L::plane4_bytes, i, i < group_blocks / 2, rng);
    fill_codes(w.at(L::plane2, b), L::plane2_bytes, i, i < group_blocks / 2, rng);
    write(w.at(L::scales, b), fp16_scales[r]);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    const int l = t / L::group_weights, g = t % L::group_weights / 4, r = t % 4;
    int byte = 0;
    while (L::byte_weight[byte] != r) ++byte;
    const uint8_t low = w.at(L::plane4, b)[4 * L::plane4_word(l, g) + byte];
    const uint8_t high = w.at(L::plane2, b)[4 * L::plane2_word(l) + byte];
    const int c = ((high >> L::plane2_shift(g)) & ((1 << L::high_bits) - 1)) << L::low_bits |
                  ((low >> L::plane4_shift(g)) & ((1 << L::low_bits) - 1));
    const int sign = c >> (L::low_bits + L::high_bits - 1);
    const int rest = c & ((1 << (L::low_bits + L::high_bits - 1)) - 1);
    const half v = half::from_bits(
        static_cast<uint16_t>(sign << L::sign_shift | rest << L::rest_shift | L::half_low_byte));
    return {bits(v * half::from_bits(read<uint16_t>(w.at(L::scales, b)))), c};
  }
};

// q4_k: a record is a (d, dmin) pair from the fp16 table; the sub-block records of a group take
// every scale byte and every min byte.
struct q4_k_case {
  using F = q4_k_format;
  using L = q4_k_layout;
  static constexpr int code_values = 1 << formats::nibble_bits;
  static constexpr int group_blocks = 256 / L::sub_blocks;
  static int records() { return static_cast<int>(fp16_scales.size() * fp16_scales.size()); }
  static void fill(weight_buffer<L>& w, uint64_t b, int r, int i, std::mt19937& rng) {
    fill_codes(w.at(L::quants, b), L::quants_bytes, i, false, rng);
    for (int j = 0; j < L::sub_blocks; ++j) {
      const int s = i * L::sub_blocks + j;  // 0 .. 255 over the group
      uint8_t* record = w.at(L::sub_scales, b) + L::sub_record_bytes * j;
      record[L::scale_byte] = static_cast<uint8_t>(s);
      record[L::min_byte] = static_cast<uint8_t>(7 * s + 3);
    }
    const int n = static_cast<int>(fp16_scales.size());
    uint8_t* factors = w.at(L::super_scales, b);
    write(factors + 2 * L::d_half, fp16_scales[r / n]);
    write(factors + 2 * L::dmin_half, fp16_scales[r % n]);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    const int j = t / L::sub_block_weights;
    const int q = nibble_code(w.at(L::quants, b) + L::group_bytes * j, L::order, L::group_bytes,
                              t % L::sub_block_weights);
    const uint8_t* record = w.at(L::sub_scales, b) + L::sub_record_bytes * j;
    const uint8_t* factors = w.at(L::super_scales, b);
    const float d = half::from_bits(read<uint16_t>(factors + 2 * L::d_half));
    const float dmin = half::from_bits(read<uint16_t>(factors + 2 * L::dmin_half));
    const float a = static_cast<float>(record[L::scale_byte]) * d;
    const float m = static_cast<float>(record[L::min_byte]) * dmin;
    const float v = static_cast<float>(q) * a - m;
    return {bits(half(v)), q, record[L::scale_byte] << 8 | record[L::min_byte]};
  }
};

// q6_k: a record is an fp16 d; the sub-block scales of a group take every signed byte, four
// times each.
struct q6_k_case {
  using F = q6_k_format;
  using L = q6_k_layout;
  static constexpr int code_values = 1 << (L::low_bits + L::high_bits);
  static constexpr int group_blocks = 4 * 256 / L::sub_blocks;
  static int records() { return static_cast<int>(fp16_scales.size()); }
  static void fill(weight_buffer<L>& w, uint64_t b, int r, int i, std::mt19937& rng) {
    fill_codes(w.at(L::plane4, b), L::plane4_bytes, i, false, rng);
    fill_codes(w.at(L::plane2, b), L::plane2_bytes, i, false, rng);
    for (int j = 0; j < L::sub_blocks; ++j) {
      w.at(L::sub_scales, b)[j] = static_cast<uint8_t>(i * L::sub_blocks + j);
    }
    write(w.at(L::super_scale, b), fp16_scales[r]);
  }
  static scalar_weight scalar(const weight_buffer<L>& w, uint64_t b, int t) {
    const int k = t / 4, byte = t % 4;
    const uint8_t low = w.at(L::plane4, b)[4 * L::plane4_word(k) + byte];
    const uint8_t high = w.at(L::plane2, b)[4 * L::plane2_word(k) + byte];
    const int c = ((high >> L::plane2_shift(k)) & ((1 << L::high_bits) - 1)) << L::low_bits |
                  ((low >> L::plane4_shift(k)) & ((1 << L::low_bits) - 1));
    const int8_t sc = static_cast<int8_t>(w.at(L::sub_scales, b)[t / L::sub_block_weights]);
    const float d = half::from_bits(read<uint16_t>(w.at(L::super_scale, b)));
    const float ds = static_cast<float>(sc) * d;
    return {bits(half(static_cast<float>(c - L::code_offset) * ds)), c, static_cast<uint8_t>(sc)};
  }
};

// ---------------------------------------------------------------------------------------------
// The device decode and the host decoder
// ---------------------------------------------------------------------------------------------
constexpr int GROUP = 16;  // work-items of the one work-group

// The device decode of every weight of `w`, in row order, by the kernel family's decode: the
// batch and tiled kernels' decode of four blocks, or the vector kernels' step decode.
template <class C>
std::vector<uint16_t> device_decode(const weight_buffer<typename C::L>& w) {
  using F = typename C::F;
  using L = typename C::L;
  const int64_t rows = w.rows();
  std::vector<half> out(static_cast<size_t>(rows) * K);
  half* o = out.data();
  const uint8_t* base = w.data();
  const uint64_t blocks = w.blocks;
  sycl::queue q(hostsycl::make_device(0));
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(GROUP, GROUP), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
      const int lid = static_cast<int>(it.get_local_id(0));
      if constexpr (format_of_qtype(L::qtype).family == kernel_family::batch) {
        constexpr int NBLK = 4;
        constexpr int WORDS = NBLK * F::scale_bytes / 4;
        for (uint64_t s = lid; s < blocks / NBLK; s += GROUP) {
          esimd::simd<uint8_t, NBLK * F::code_bytes> codes;
          codes.copy_from(base + s * NBLK * F::code_bytes);
          esimd::simd<uint32_t, (WORDS > 0 ? WORDS : 1)> words(0u);
          if constexpr (WORDS > 0) {
            const uint8_t* scales = base + L::scale_plane(K, static_cast<uint64_t>(rows));
            esimd::simd<uint8_t, 4 * WORDS> record_bytes;
            record_bytes.copy_from(scales + s * NBLK * F::scale_bytes);
            words = record_bytes.template bit_cast_view<uint32_t>();
          }
          esimd::simd<half, NBLK* 64> v = F::template decode<NBLK>(codes, words);
          v.copy_to(o + s * NBLK * 64);
        }
      } else {
        const typename F::planes planes = F::planes_of(base, K, static_cast<uint64_t>(rows));
        for (int64_t row = lid; row < rows; row += GROUP) {
          const F reader(planes, K, static_cast<uint64_t>(row));
          for (int s = 0; s < K / kernels::STEP; ++s) {
            esimd::simd<half, kernels::STEP> v =
                kernels::step_weights<F>(reader.load(static_cast<uint64_t>(s)));
            v.copy_to(o + row * K + s * kernels::STEP);
          }
        }
      }
    });
  });
  std::vector<uint16_t> result(out.size());
  for (size_t i = 0; i < out.size(); ++i) result[i] = bits(out[i]);
  return result;
}

// The host decoder's weights of `w`, in row order, made as its launchers make it, in `engine`.
template <class C>
std::vector<float> host_decode(const weight_buffer<typename C::L>& w, hostsycl::isa engine) {
  using F = typename C::F;
  using L = typename C::L;
#define QUARVEL_DECODE_ROWS(e, target) &host::e::probe::decode_rows<F, L>,
  static constexpr void (*engines[])(const uint8_t*, int64_t, int64_t,
                                     float*) = {HOSTSYCL_ENGINES(QUARVEL_DECODE_ROWS)};
#undef QUARVEL_DECODE_ROWS
  std::vector<float> out(static_cast<size_t>(w.rows()) * K);
  engines[static_cast<int>(engine)](w.data(), K, w.rows(), out.data());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------------
struct format_case {
  int qtype;
  std::function<void(hostsycl::isa)> run;  // the case in an engine
};

// How a failing case names its format.
void PrintTo(const format_case& c, std::ostream* os) {
  *os << format_of_qtype(c.qtype).name << " (qtype " << c.qtype << ")";
}

template <class C>
void run_case(hostsycl::isa engine) {
  using L = typename C::L;
  std::mt19937 rng(L::qtype);
  const uint64_t blocks = static_cast<uint64_t>(C::records()) * C::group_blocks;
  weight_buffer<L> w(blocks);
  std::memset(w.data(), 0xA5, w.lines.size() * sizeof(line));
  for (uint64_t b = 0; b < blocks; ++b) {
    C::fill(w, b, static_cast<int>(b / C::group_blocks), static_cast<int>(b % C::group_blocks),
            rng);
  }
  ASSERT_EQ(blocks * L::block_weights % K, 0u);

  const std::vector<uint16_t> device = device_decode<C>(w);
  const std::vector<float> host = host_decode<C>(w, engine);
  constexpr int BW = L::block_weights;
  std::set<std::pair<int, int>> seen;  // (record, code)
  std::set<int> sub_records;
  int failures = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const int record = static_cast<int>(b / C::group_blocks);
    for (int t = 0; t < BW; ++t) {
      const size_t i = b * BW + t;
      const scalar_weight s = C::scalar(w, b, t);
      seen.insert({record, s.code});
      if (s.sub_record >= 0) sub_records.insert(s.sub_record);
      const half d = half::from_bits(device[i]);
      const bool device_agrees = s.nan_pair ? is_nan(d) : device[i] == s.bits;
      const uint32_t widened = float_bits(static_cast<float>(d));
      // Where two NaNs meet, every implementation may keep either payload (its compiler may
      // swap the operands of a commutative operation): NaN-ness is compared there, for all three.
      const bool host_agrees = s.nan_pair ? std::isnan(host[i]) : float_bits(host[i]) == widened;
      if (!device_agrees || !host_agrees) {
        if (++failures <= 8) {
          ADD_FAILURE() << "block " << b << " (record " << record << ") weight " << t << " code "
                        << s.code << std::hex << ": scalar 0x" << s.bits << ", device 0x"
                        << device[i] << ", host 0x" << float_bits(host[i]) << " (widened device 0x"
                        << widened << ") in engine " << hostsycl::isa_name(engine);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0) << "weights that differ";

  // Every code value met every record.
  EXPECT_EQ(seen.size(), static_cast<size_t>(C::records()) * C::code_values)
      << "a record missed a code value";
  if constexpr (std::is_same_v<L, q4_k_layout>) {
    std::set<int> scales_seen, mins_seen;
    for (int r : sub_records) {
      scales_seen.insert(r >> 8);
      mins_seen.insert(r & 255);
    }
    EXPECT_EQ(scales_seen.size(), 256u);
    EXPECT_EQ(mins_seen.size(), 256u);
  }
  if constexpr (std::is_same_v<L, q6_k_layout>) {
    EXPECT_EQ(sub_records.size(), 256u);
  }
}

// One case per quantized format of the list.
const format_case cases[] = {
    {q4_0_layout::qtype, run_case<nibble_table_case<q4_0_format, q4_0_layout>>},
    {q4_1_layout::qtype, run_case<nibble_table_case<q4_1_format, q4_1_layout>>},
    {q8_0_layout::qtype, run_case<q8_0_case>},
    {fp8_e4m3_layout::qtype, run_case<fp8_e4m3_case>},
    {fp4_layout::qtype, run_case<nibble_table_case<fp4_format, fp4_layout>>},
    {fp8_e5m2_layout::qtype, run_case<fp8_e5m2_case>},
    {q6_k_layout::qtype, run_case<q6_k_case>},
    {q4_k_layout::qtype, run_case<q4_k_case>},
    {fp6_layout::qtype, run_case<fp6_case>},
    {q4_0_woq_layout::qtype, run_case<nibble_table_case<q4_0_woq_format, q4_0_woq_layout>>},
};

// A case per format and engine of the build; a CPU that does not run an engine skips its cases.
class Decode : public ::testing::TestWithParam<std::tuple<format_case, hostsycl::isa>> {
 protected:
  void SetUp() override {
    const std::string why = not_run_here(std::get<1>(GetParam()));
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(Decode, EveryCodeUnderEveryScaleRecordThreeWays) {
  const auto& [format, engine] = GetParam();
  format.run(engine);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Decode,
    ::testing::Combine(::testing::ValuesIn(cases), ::testing::ValuesIn(hostsycl::build_isas())),
    [](const ::testing::TestParamInfo<std::tuple<format_case, hostsycl::isa>>& test) {
      return std::string(format_of_qtype(std::get<0>(test.param).qtype).name) + "_" +
             hostsycl::isa_name(std::get<1>(test.param));
    });

// Every format of the list has its case, except fp16, whose weights are plain halves that no
// decode touches.
TEST(Decode, EveryQuantizedFormatHasItsCase) {
  for (const format_record& f : format_list) {
    int n = 0;
    for (const format_case& c : cases) n += c.qtype == f.qtype ? 1 : 0;
    EXPECT_EQ(n, f.block_bytes > 0 ? 1 : 0) << f.name;
  }
}

}  // namespace
