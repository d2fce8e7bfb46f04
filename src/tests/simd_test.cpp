// The vector layer of every engine of the build (host/simd.h, through simd_probe.h), one case
// each, skipped with its reason on a CPU that does not run the engine, against
// the host platform's portable half conversions: rounding of every half, of the float values
// around every rounding boundary and of random float patterns; half products and sums; halves
// and bytes widened; the 16-entry table looked up at every position. The engines differ in
// width and instructions (8 lanes and a byte shuffle, 16 lanes and a lane permute), not in a bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include "engine_cases.h"
#include "simd_probe.h"

namespace {

struct engine {
  hostsycl::isa isa;
  void (*round_half)(const float*, float*, int64_t);
  void (*half_mul)(const float*, const float*, float*, int64_t);
  void (*half_add)(const float*, const float*, float*, int64_t);
  void (*load_halves)(const uint16_t*, float*, int64_t);
  void (*store_halves)(const float*, uint16_t*, int64_t);
  void (*load_u8)(const uint8_t*, float*, int64_t);
  void (*load_i8)(const int8_t*, float*, int64_t);
  void (*lookup_halves)(const uint16_t*, const uint8_t*, float*);
  void (*lookup_floats)(const float*, const uint8_t*, float*);
};

#define QUARVEL_ENGINE_PROBES(e, target) \
  engine{hostsycl::isa::e,               \
         host::e::probe::round_half,     \
         host::e::probe::half_mul,       \
         host::e::probe::half_add,       \
         host::e::probe::load_halves,    \
         host::e::probe::store_halves,   \
         host::e::probe::load_u8,        \
         host::e::probe::load_i8,        \
         host::e::probe::lookup_halves,  \
         host::e::probe::lookup_floats},

const engine kEngines[] = {HOSTSYCL_ENGINES(QUARVEL_ENGINE_PROBES)};
#undef QUARVEL_ENGINE_PROBES

// How a case names its engine.
void PrintTo(const engine& e, std::ostream* os) { *os << hostsycl::isa_name(e.isa); }

// One case per engine of the build; a CPU that does not run an engine skips its cases.
class EngineSimd : public ::testing::TestWithParam<engine> {
 protected:
  void SetUp() override {
    const std::string why = not_run_here(GetParam().isa);
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

float half_value(uint16_t h) { return sycl::detail::half_bits_to_float_portable(h); }
// A half widened by the hardware, which quiets a signaling NaN.
float widened(uint16_t h) {
  const float f = half_value(h);
  return std::isnan(f) ? float_of(bits_of(f) | 0x00400000u) : f;
}
float rounded(float f) { return half_value(sycl::detail::float_to_half_bits_portable(f)); }

// Pads v with zeros to a multiple of 64 values (every engine's lanes divide it).
template <class T>
std::vector<T> padded(std::vector<T> v) {
  v.resize((v.size() + 63) / 64 * 64, T{});
  return v;
}

// Expects out[i] and want[i] to be the same float bits; where `either_nan`[i], both NaN.
void expect_bits(const engine& e, const char* what, const std::vector<float>& in,
                 const std::vector<float>& out, const std::vector<float>& want,
                 const std::vector<bool>* either_nan = nullptr) {
  int reported = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const bool same = either_nan && (*either_nan)[i] ? std::isnan(out[i]) && std::isnan(want[i])
                                                     : bits_of(out[i]) == bits_of(want[i]);
    if (!same && reported++ < 5) {
      ADD_FAILURE() << hostsycl::isa_name(e.isa) << " " << what << " of input " << std::hex
                    << bits_of(in[i]) << ": " << bits_of(out[i]) << " against " << bits_of(want[i]);
    }
  }
}

// Every half; the midpoints between neighbouring halves and the floats beside them and beside
// every half; floats beyond the half range, float subnormals and NaNs of every payload width;
// random float patterns.
std::vector<float> rounding_inputs() {
  std::vector<float> v;
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float a = half_value(static_cast<uint16_t>(h));
    v.push_back(a);
    if (std::isnan(a) || std::isinf(a)) continue;
    v.push_back(std::nextafter(a, INFINITY));
    v.push_back(std::nextafter(a, -INFINITY));
    const uint16_t up = static_cast<uint16_t>(h + 1);
    if ((h & 0x7FFF) < 0x7C00) {  // the next half away from zero is finite or infinity
      const float b = half_value(up);
      const float mid = static_cast<float>((static_cast<double>(a) + b) / 2);
      v.push_back(mid);
      v.push_back(std::nextafter(mid, INFINITY));
      v.push_back(std::nextafter(mid, -INFINITY));
    }
  }
  for (uint32_t u : {0x477FE000u, 0x477FEFFFu, 0x477FF000u, 0x7F7FFFFFu, 0x00000001u, 0x807FFFFFu,
                     0x7F800001u, 0x7FC00001u, 0xFF801000u, 0x7FBFFFFFu, 0x33000000u, 0x33000001u,
                     0xB3000000u, 0xB2FFFFFFu}) {
    v.push_back(float_of(u));
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < (1 << 18); ++i) v.push_back(float_of(static_cast<uint32_t>(rng())));
  return padded(v);
}

TEST_P(EngineSimd, RoundingAndHalfStores) {
  const engine* e = &GetParam();
  const std::vector<float> in = rounding_inputs();
  std::vector<float> want(in.size());
  std::vector<uint16_t> want_bits(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    want_bits[i] = sycl::detail::float_to_half_bits_portable(in[i]);
    want[i] = half_value(want_bits[i]);
  }
  std::vector<float> out(in.size());
  e->round_half(in.data(), out.data(), static_cast<int64_t>(in.size()));
  expect_bits(*e, "round_half", in, out, want);
  std::vector<uint16_t> stored(in.size());
  e->store_halves(in.data(), stored.data(), static_cast<int64_t>(in.size()));
  std::vector<float> widened(in.size());
  e->load_halves(stored.data(), widened.data(), static_cast<int64_t>(in.size()));
  EXPECT_EQ(stored, want_bits) << hostsycl::isa_name(e->isa) << " store_halves";
  expect_bits(*e, "store_halves then load_halves", in, widened, want);
}

// Pairs of halves: random patterns, and every special value against every other.
TEST_P(EngineSimd, HalfProductsAndSums) {
  const engine* e = &GetParam();
  std::vector<uint16_t> specials = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400,
                                    0x3C00, 0xBC00, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00,
                                    0x7E00, 0x7C01, 0xFD55, 0x3555, 0x1000, 0x5800};
  std::vector<float> a, b;
  for (uint16_t x : specials) {
    for (uint16_t y : specials) {
      a.push_back(half_value(x));
      b.push_back(half_value(y));
    }
  }
  std::mt19937 rng(777);
  for (int i = 0; i < (1 << 18); ++i) {
    a.push_back(half_value(static_cast<uint16_t>(rng())));
    b.push_back(half_value(static_cast<uint16_t>(rng())));
  }
  a = padded(a);
  b = padded(b);
  std::vector<float> product(a.size()), sum(a.size());
  std::vector<bool> both_nan(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    product[i] = rounded(a[i] * b[i]);
    sum[i] = rounded(a[i] + b[i]);
    // Which of two NaN operands the result keeps is the instruction's operand order.
    both_nan[i] = std::isnan(a[i]) && std::isnan(b[i]);
  }
  std::vector<float> out(a.size());
  e->half_mul(a.data(), b.data(), out.data(), static_cast<int64_t>(a.size()));
  expect_bits(*e, "half_mul", a, out, product, &both_nan);
  e->half_add(a.data(), b.data(), out.data(), static_cast<int64_t>(a.size()));
  expect_bits(*e, "half_add", a, out, sum, &both_nan);
}

TEST_P(EngineSimd, BytesAsFloats) {
  const engine* e = &GetParam();
  std::vector<uint8_t> u(256);
  std::vector<float> in(256), unsigned_want(256), signed_want(256);
  for (int i = 0; i < 256; ++i) {
    u[i] = static_cast<uint8_t>(i * 37 + 11);  // every byte, in an order that spans lanes
    in[i] = u[i];
    unsigned_want[i] = static_cast<float>(u[i]);
    signed_want[i] = static_cast<float>(static_cast<int8_t>(u[i]));
  }
  std::vector<float> out(256);
  e->load_u8(u.data(), out.data(), 256);
  expect_bits(*e, "load_u8", in, out, unsigned_want);
  e->load_i8(reinterpret_cast<const int8_t*>(u.data()), out.data(), 256);
  expect_bits(*e, "load_i8", in, out, signed_want);
}

// Tables of special and random halves, each entry looked up at every position of the 32 indices.
TEST_P(EngineSimd, TableLookup) {
  const engine* e = &GetParam();
  std::mt19937 rng(99);
  std::vector<std::vector<uint16_t>> tables = {{0x0000, 0x8000, 0x0001, 0x83FF, 0x3C00, 0xBC00,
                                                0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x7C01,
                                                0xFE01, 0x1234, 0x5678, 0xABCD}};
  for (int t = 0; t < 8; ++t) {
    std::vector<uint16_t> table(16);
    for (uint16_t& h : table) h = static_cast<uint16_t>(rng());
    tables.push_back(table);
  }
  for (const std::vector<uint16_t>& table : tables) {
    std::vector<float> as_floats(16);
    std::vector<float> entries(16);
    for (int q = 0; q < 16; ++q) {
      as_floats[q] = half_value(table[q]);
      entries[q] = widened(table[q]);
    }
    // Each entry at every one of the 32 positions: index i + shift at position i; then random
    // indices.
    for (int round = 0; round < 32; ++round) {
      uint8_t idx[32];
      std::vector<float> in(32), want(32);
      for (int i = 0; i < 32; ++i) {
        idx[i] = static_cast<uint8_t>(round < 16 ? (i + round) % 16 : rng() % 16);
        in[i] = idx[i];
        want[i] = entries[idx[i]];
      }
      std::vector<float> out(32);
      e->lookup_halves(table.data(), idx, out.data());
      expect_bits(*e, "lookup of a half table", in, out, want);
      e->lookup_floats(as_floats.data(), idx, out.data());
      expect_bits(*e, "lookup of a float table", in, out, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineSimd, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<engine>& test) {
                           return std::string(hostsycl::isa_name(test.param.isa));
                         });

}  // namespace
