// half arithmetic, simd regions and conversions, memory access contracts and checks.
#include <gtest/gtest.h>

#include <sycl/ext/intel/esimd.hpp>
#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace sycl::ext::intel::esimd;
namespace lsc = sycl::ext::intel::experimental::esimd;
using sycl::half;

uint16_t bits(half h) { return h.bits(); }

// Correct rounding of a double to the nearest half, ties to even, written independently of the
// runtime's conversions: scale to the half's quantum at that magnitude and round to integer.
uint16_t round_to_half(double v) {
  if (std::isnan(v)) return 0x7e00;
  const double a = std::fabs(v);
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  if (a >= 65520.0) return sign | 0x7c00;
  int e2 = 0;
  std::frexp(a, &e2);  // a = m * 2^e2, m in [0.5, 1)
  const int e = std::max(e2 - 1, -14);
  const double quantum = std::ldexp(1.0, e - 10);
  const double q = std::nearbyint(a / quantum) * quantum;
  return bits(half(static_cast<float>(sign ? -q : q)));  // q is a half value: converts exactly
}

struct conversion_case {
  float in;
  uint16_t out;
};

TEST(Half, FloatToHalfTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const conversion_case cases[] = {
      {1.0f, 0x3c00},
      {-0.0f, 0x8000},
      {0.1f, 0x2e66},
      {65504.0f, 0x7bff},   // largest finite
      {65519.99f, 0x7bff},  // just below the overflow tie
      {65520.0f, 0x7c00},   // the tie rounds to even: infinity
      {-1e6f, 0xfc00},      // overflow
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(3.0f, -24), 0x0003},  // subnormals are kept
      {std::ldexp(1.0f, -25), 0x0000},  // tie between 0 and 2^-24: even is 0
      {std::ldexp(3.0f, -25), 0x0002},  // tie between 1 and 2 quanta: even is 2
      {std::ldexp(1.0f, -26), 0x0000},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},                          // tie, even mantissa below
      {1.0f + std::ldexp(3.0f, -11), 0x3c02},                          // tie, even mantissa above
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},  // just above a tie
  };
  for (const auto& c : cases) EXPECT_EQ(bits(half(c.in)), c.out) << c.in;
  // From double directly: just above a tie rounds up although the nearest float is the tie.
  EXPECT_EQ(bits(half(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40))), 0x3c01);
  EXPECT_EQ(bits(half(-(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)))), 0xbc01);
  EXPECT_EQ(bits(half(1e300)), 0x7c00);
  const uint16_t n = bits(half(nan));
  EXPECT_EQ(n & 0x7c00, 0x7c00);
  EXPECT_NE(n & 0x03ff, 0);
  EXPECT_TRUE(std::isnan(static_cast<float>(half::from_bits(0x7c01))));
  EXPECT_EQ(static_cast<float>(half::from_bits(0x0001)), std::ldexp(1.0f, -24));
}

// The portable conversions agree with the hardware ones (or, without F16C, with themselves
// through a round trip): every half to float, and floats around every rounding boundary.
TEST(Half, PortableConversionsMatch) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = sycl::detail::half_bits_to_float_portable(static_cast<uint16_t>(h));
    const float g = sycl::detail::half_bits_to_float(static_cast<uint16_t>(h));
    if (std::isnan(g)) {
      ASSERT_TRUE(std::isnan(f)) << h;
      continue;
    }
    ASSERT_EQ(std::memcmp(&f, &g, 4), 0) << std::hex << h;
    ASSERT_EQ(sycl::detail::float_to_half_bits_portable(f), h) << std::hex << h;
  }
  const uint32_t lows[] = {0x0000, 0x0001, 0x0fff, 0x1000, 0x1001, 0x1fff};
  for (uint32_t top = 0; top < (1u << 19); ++top)
    for (uint32_t low : lows) {
      const uint32_t x = (top << 13) | low;
      float f;
      std::memcpy(&f, &x, 4);
      ASSERT_EQ(sycl::detail::float_to_half_bits_portable(f), sycl::detail::float_to_half_bits(f))
          << std::hex << x;
    }
}

// Each half operation rounds once: vector lanes (a length with a tail beyond the eight-lane
// chunks) and scalars agree with the correctly rounded exact result.
TEST(Half, EveryOperationRoundsOnce) {
  constexpr int N = 67;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> any_half(0, 0xffff);
  for (int round = 0; round < 300; ++round) {
    simd<half, N> a, b;
    for (int i = 0; i < N; ++i) {
      a[i] = half::from_bits(static_cast<uint16_t>(any_half(rng)));
      b[i] = half::from_bits(
          static_cast<uint16_t>(any_half(rng) & 0xbfff));  // keep magnitudes mostly close
    }
    const simd<half, N> sum = a + b, diff = a - b, prod = a * b, quot = a / b;
    for (int i = 0; i < N; ++i) {
      const double x = static_cast<float>(a[i]), y = static_cast<float>(b[i]);
      if (std::isnan(x) || std::isnan(y)) continue;
      const double ex[] = {x + y, x - y, x * y, x / y};
      const half got[] = {sum[i], diff[i], prod[i], quot[i]};
      const half scalar[] = {a[i] + b[i], a[i] - b[i], a[i] * b[i], a[i] / b[i]};
      for (int k = 0; k < 4; ++k) {
        if (std::isnan(ex[k])) {
          ASSERT_TRUE(std::isnan(static_cast<float>(got[k])));
          continue;
        }
        ASSERT_EQ(bits(got[k]), round_to_half(ex[k])) << "op " << k << " " << x << " " << y;
        ASSERT_EQ(bits(scalar[k]), round_to_half(ex[k])) << "op " << k << " " << x << " " << y;
      }
    }
  }
  // A multiply and the following add are two roundings, never one fused one: (1 + 2^-10)^2
  // rounds to 1 + 2^-9, so subtracting that gives exactly 0 (fused it would be 2^-20).
  const half u = 1.0f + std::ldexp(1.0f, -10), v = -(1.0f + std::ldexp(1.0f, -9));
  const simd<half, 16> su = u, sv = v;
  const simd<half, 16> r = su * su + sv;
  EXPECT_EQ(bits(r[5]), 0);
  EXPECT_EQ(bits(u * u + v), 0);
}

// Half vectors shorter than eight lanes, and the last lanes of longer ones, are computed in
// partial registers: every lane equals the scalar half operation, and no lane beyond the vector
// is written.
template <int N>
void check_short_half_lanes(std::mt19937& rng) {
  std::uniform_int_distribution<uint32_t> any_half(0, 0xffff);
  struct padded {
    simd<half, N> v;
    uint16_t guard[8];
  };
  for (int round = 0; round < 50; ++round) {
    simd<half, N> a, b;
    for (int i = 0; i < N; ++i) {
      a[i] = half::from_bits(static_cast<uint16_t>(any_half(rng)));
      b[i] = half::from_bits(static_cast<uint16_t>(any_half(rng)));
    }
    const half s = half::from_bits(static_cast<uint16_t>(any_half(rng)));
    padded r[5];
    for (auto& p : r) std::fill(std::begin(p.guard), std::end(p.guard), uint16_t{0x5a5a});
    r[0].v = a + b;
    r[1].v = a * b;
    r[2].v = a / b;
    r[3].v = a - s;
    r[4].v = s * b;
    for (int i = 0; i < N; ++i) {
      const half want[] = {a[i] + b[i], a[i] * b[i], a[i] / b[i], a[i] - s, s * b[i]};
      for (int k = 0; k < 5; ++k) {
        const float w = static_cast<float>(want[k]), g = static_cast<float>(r[k].v[i]);
        if (std::isnan(w))
          ASSERT_TRUE(std::isnan(g)) << N << " op " << k << " lane " << i;
        else
          ASSERT_EQ(bits(r[k].v[i]), bits(want[k])) << N << " op " << k << " lane " << i;
      }
    }
    for (auto& p : r)
      for (uint16_t g : p.guard)
        ASSERT_EQ(g, 0x5a5a) << N << ": a lane beyond the vector was written";
  }
}

TEST(Half, ShortVectorsAndTailsMatchScalarOperations) {
  std::mt19937 rng(11);
  check_short_half_lanes<1>(rng);
  check_short_half_lanes<2>(rng);
  check_short_half_lanes<3>(rng);
  check_short_half_lanes<4>(rng);
  check_short_half_lanes<5>(rng);
  check_short_half_lanes<6>(rng);
  check_short_half_lanes<7>(rng);
  check_short_half_lanes<13>(rng);
}

// Bitwise operations and right shifts of 8- and 16-bit vectors give what C++ gives on the
// promoted elements, whether or not the scalar operand fits the element type.
template <class E, class S>
void check_narrow_ops(S scalar) {
  constexpr int N = 37;
  simd<E, N> a, b;
  for (int i = 0; i < N; ++i) {
    a[i] = static_cast<E>(i * 53 + 7 - (i % 3 == 0 ? 200 : 0));
    b[i] = static_cast<E>(i * 31 + 129);
  }
  a[0] = std::numeric_limits<E>::min();
  a[1] = std::numeric_limits<E>::max();
  // One declaration each: `a & scalar` and `a & b` can have different element types, and a
  // single `auto` declaration with several declarators must deduce one type for all of them.
  const auto and_s = a & scalar;
  const auto or_s = scalar | a;
  const auto xor_s = a ^ scalar;
  const auto and_v = a & b;
  const auto xor_v = a ^ b;
  const auto view_or = a.template select<N, 1>(0) | b.template select<N, 1>(0);
  using R = typename decltype(and_s)::element_type;
  using RV = typename decltype(and_v)::element_type;
  static_assert(std::is_same_v<R, decltype(E() & scalar)> &&
                std::is_same_v<RV, decltype(E() & E())>);
  const int counts[] = {0, 1, 3, 7, 8, 15, 16, 31, 33};
  for (int c : counts) {
    const auto sh = a >> c;
    static_assert(std::is_same_v<typename decltype(sh)::element_type, decltype(+E())>);
    for (int i = 0; i < N; ++i)
      ASSERT_EQ(sh[i], static_cast<decltype(+E())>(a[i]) >> (c & 31)) << c << " lane " << i;
  }
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(and_s[i], static_cast<R>(a[i] & scalar)) << i;
    ASSERT_EQ(or_s[i], static_cast<R>(scalar | a[i])) << i;
    ASSERT_EQ(xor_s[i], static_cast<R>(a[i] ^ scalar)) << i;
    ASSERT_EQ(and_v[i], a[i] & b[i]) << i;
    ASSERT_EQ(xor_v[i], a[i] ^ b[i]) << i;
    ASSERT_EQ(view_or[i], a[i] | b[i]) << i;
  }
}

TEST(Simd, NarrowIntegerOpsMatchPromotedArithmetic) {
  check_narrow_ops<uint8_t>(0x0F);
  check_narrow_ops<uint8_t>(0x1F0);  // beyond uint8
  check_narrow_ops<uint8_t>(-16);    // negative: the high bits of int survive
  check_narrow_ops<uint8_t>(static_cast<uint8_t>(0xF0));
  check_narrow_ops<int8_t>(0x7F);
  check_narrow_ops<int8_t>(0xF0);  // beyond int8
  check_narrow_ops<int8_t>(-2);
  check_narrow_ops<uint16_t>(0xBFFFu);  // unsigned int result
  check_narrow_ops<uint16_t>(-1);
  check_narrow_ops<int16_t>(static_cast<int16_t>(0xBFFF));
  check_narrow_ops<int16_t>(0x18000);      // beyond int16
  check_narrow_ops<int16_t>(-1LL);         // long long result
  check_narrow_ops<int16_t>(0xFFFFFFFFu);  // unsigned int result of a negative lane
}

// A default-constructed vector leaves its elements unset; with memory checks on they read as
// all-ones bytes (NaN halves), so a kernel that uses lanes it never wrote shows it.
TEST(Simd, UnsetElementsAreAllOnesUnderMemoryChecks) {
  const bool was = hostsycl::memory_checks();
  hostsycl::set_memory_checks(true);
  const simd<half, 12> h;
  const simd<uint8_t, 5> u;
  hostsycl::set_memory_checks(was);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bits(h[i]), 0xffff) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(u[i], 0xff) << i;
}

// Result types of element-wise operations follow C++'s usual arithmetic conversions.
static_assert(std::is_same_v<decltype(simd<uint8_t, 8>() & 0xf), simd<int, 8>>);
static_assert(std::is_same_v<decltype(simd<half, 8>() * simd<half, 8>()), simd<half, 8>>);
static_assert(std::is_same_v<decltype(simd<half, 8>() * half(2.0f)), simd<half, 8>>);
static_assert(std::is_same_v<decltype(simd<half, 8>() - 8), simd<half, 8>>);
static_assert(std::is_same_v<decltype(simd<half, 8>() * 1.0f), simd<float, 8>>);
static_assert(std::is_same_v<decltype(simd<uint32_t, 8>() >> 4), simd<uint32_t, 8>>);
static_assert(std::is_same_v<decltype(simd<uint16_t, 8>() << 4), simd<int, 8>>);
static_assert(std::is_same_v<decltype(simd<float, 8>() < 0.0f), simd_mask<8>>);

TEST(Simd, ConversionsTable) {
  simd<uint8_t, 4> u8 = {200, 0, 255, 17};
  simd<int32_t, 4> i32 = u8;
  EXPECT_EQ(i32[0], 200);
  EXPECT_EQ(i32[2], 255);

  simd<int32_t, 4> big = {65519, 65520, -3, 300};
  simd<half, 4> h = big;
  EXPECT_EQ(bits(h[0]), 0x7bff);
  EXPECT_EQ(bits(h[1]), 0x7c00);
  EXPECT_EQ(static_cast<float>(h[2]), -3.0f);
  simd<uint8_t, 4> narrow = big;
  EXPECT_EQ(narrow[3], 44);  // modulo 256

  simd<half, 4> hs = {half(-2.5f), half::from_bits(0x7c00), half::from_bits(0x7e00), half(7.75f)};
  simd<int32_t, 4> back = hs;
  EXPECT_EQ(back[0], -2);  // toward zero
  EXPECT_EQ(back[1], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(back[2], 0);  // NaN
  EXPECT_EQ(back[3], 7);

  // A 4-bit code decoded to half: (q - 8) * d in half arithmetic.
  simd<uint8_t, 16> codes(0, 17);
  const half d = 0.25f;
  simd<half, 16> w = (simd<int16_t, 16>(codes & 0x0f) - 8) * d;
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(static_cast<float>(w[i]), ((i * 17) % 256 % 16 - 8) * 0.25f) << i;
  simd<float, 16> f = convert<float>(w);
  EXPECT_EQ(f[15], static_cast<float>(w[15]));
}

// Integers convert to half in eight-lane steps with a scalar tail: every lane rounds as the
// exact value would (ties to even, infinity from 65520 on).
TEST(Simd, IntegerToHalfVectorsRound) {
  const int32_t values[] = {2049,  2051,   4097,          -4099, 65504, 65519,
                            65520, -65520, (1 << 24) + 1, -3,    0,     12345};
  constexpr int N = 67;
  simd<int32_t, N> v;
  simd<uint8_t, N> u;
  for (int i = 0; i < N; ++i) {
    v[i] = values[i % std::size(values)];
    u[i] = static_cast<uint8_t>(v[i]);
  }
  const simd<half, N> h = v, hu = u;
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(bits(h[i]), round_to_half(v[i])) << "lane " << i << ": " << v[i];
    EXPECT_EQ(bits(hu[i]), round_to_half(u[i])) << "lane " << i << ": " << int(u[i]);
  }
}

// Broadcasts and contiguous region copies of every length pattern (whole vector units, a
// remainder, shorter than one unit) reach every element and nothing beyond the region.
template <class T, int N>
void check_broadcast_and_copies() {
  const simd<T, N> b = T(3);
  for (int i = 0; i < N; ++i) ASSERT_EQ(static_cast<int>(b[i]), 3) << N << " lane " << i;
  simd<T, N + 2> src, dst = T(100);
  for (int i = 0; i < N + 2; ++i) src[i] = T(i % 50);
  const simd<T, N> r = src.template select<N, 1>(1);
  for (int i = 0; i < N; ++i)
    ASSERT_EQ(static_cast<int>(r[i]), (i + 1) % 50) << N << " read lane " << i;
  dst.template select<N, 1>(1) = r;
  ASSERT_EQ(static_cast<int>(dst[0]), 100) << N;
  ASSERT_EQ(static_cast<int>(dst[N + 1]), 100) << N;
  for (int i = 1; i <= N; ++i)
    ASSERT_EQ(static_cast<int>(dst[i]), i % 50) << N << " write lane " << i;
}

TEST(Simd, BroadcastAndCopiesOfEveryLength) {
  check_broadcast_and_copies<half, 1>();
  check_broadcast_and_copies<half, 7>();
  check_broadcast_and_copies<half, 12>();
  check_broadcast_and_copies<half, 16>();
  check_broadcast_and_copies<half, 67>();
  check_broadcast_and_copies<uint8_t, 31>();
  check_broadcast_and_copies<uint8_t, 48>();
  check_broadcast_and_copies<uint8_t, 256>();
  check_broadcast_and_copies<float, 9>();
  check_broadcast_and_copies<int32_t, 24>();
}

TEST(Simd, SelectReadWriteAndNesting) {
  simd<int, 16> v(0, 1);
  const simd<int, 4> odd = v.select<4, 2>(1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(odd[i], 2 * i + 1);
  v.select<4, 2>(8) = -1;
  v.select<2, 1>(0) += simd<int, 2>(100);
  const int after[16] = {100, 101, 2, 3, 4, 5, 6, 7, -1, 9, -1, 11, -1, 13, -1, 15};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], after[i]) << i;
  // Views of views compose offsets and strides: elements 2 and 6 of v.
  auto inner = v.select<8, 2>(0).select<2, 2>(1);
  EXPECT_EQ(inner[0], 2);
  EXPECT_EQ(inner[1], 6);
  inner = simd<int, 2>(-7);
  EXPECT_EQ(v[2], -7);
  EXPECT_EQ(v[6], -7);
  EXPECT_EQ(v[4], 4);
  // A view assigned from another view copies values.
  v.select<2, 1>(14) = v.select<2, 1>(0);
  EXPECT_EQ(v[14], 100);
  EXPECT_EQ(v[15], 101);
}

TEST(Simd, BitCastViewReadWrite) {
  simd<uint32_t, 4> words = {0x11223344u, 0x55667788u, 0x99aabbccu, 0xddeeff00u};
  simd<uint8_t, 16> bytes = words.bit_cast_view<uint8_t>();
  EXPECT_EQ(bytes[0], 0x44);  // memory order, little endian
  EXPECT_EQ(bytes[7], 0x55);
  words.bit_cast_view<uint8_t>().select<4, 4>(0) = uint8_t(0xab);
  EXPECT_EQ(words[0], 0x112233abu);
  EXPECT_EQ(words[3], 0xddeeffabu);
  // bit_cast_view of a contiguous select: the 16-bit halves of words 1 and 2.
  auto halves = words.select<2, 1>(1).bit_cast_view<uint16_t>();
  EXPECT_EQ(halves[0], 0x77abu);
  EXPECT_EQ(halves[3], 0x99aau);
  halves.select<1, 1>(1) = uint16_t(0x1234);
  EXPECT_EQ(words[1], 0x123477abu);
  // Scales read as 32-bit words and used as halves.
  simd<uint32_t, 1> packed = 0x3c004000u;  // halves 2.0 (low) and 1.0 (high)
  simd<half, 2> sc = packed.bit_cast_view<half>();
  EXPECT_EQ(static_cast<float>(sc[0]), 2.0f);
  EXPECT_EQ(static_cast<float>(sc[1]), 1.0f);
}

TEST(Simd, RegionOutsideVectorRaises) {
  simd<int, 8> v = 0;
  EXPECT_THROW((v.select<4, 2>(2)), sycl::exception);
  EXPECT_THROW((v.select<4, 1>(0).select<2, 2>(2)), sycl::exception);
  EXPECT_THROW((v.select<4, 2>(0).bit_cast_view<uint8_t>()), sycl::exception);
}

// Runs f in a one-work-item kernel and returns the error message ("" if none).
std::string in_kernel(const std::function<void()>& f) {
  sycl::queue q(hostsycl::make_device(0));
  const std::function<void()>* fp = &f;
  try {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(1, 1), [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL { (*fp)(); });
    });
  } catch (const sycl::exception& e) {
    return e.what();
  }
  return "";
}

struct access_case {
  const char* what;
  std::function<void(unsigned char* base)> access;
  const char* error;  // "" when the access is allowed
};

void run_access_cases(const std::vector<access_case>& cases, unsigned char* base) {
  for (const auto& c : cases) {
    const std::string msg = in_kernel([&] { c.access(base); });
    if (*c.error == 0) {
      EXPECT_EQ(msg, "") << c.what;
    } else {
      EXPECT_NE(msg.find(c.error), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find("in_kernel"), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST(Memory, AlignmentContracts) {
  alignas(64) static unsigned char buf[256];
  auto f = [](unsigned char* b, int off) { return reinterpret_cast<float*>(b + off); };
  auto u = [](unsigned char* b, int off) { return reinterpret_cast<uint32_t*>(b + off); };
  run_access_cases(
      {
          {"plain at 16", [=](unsigned char* b) { block_load<float, 4>(f(b, 16)); }, ""},
          {"plain at 4", [=](unsigned char* b) { block_load<float, 4>(f(b, 4)); },
           "not 16-byte aligned"},
          {"plain store at 8", [=](unsigned char* b) { block_store<float, 4>(f(b, 8), 1.0f); },
           "not 16-byte aligned"},
          {"element at 4",
           [=](unsigned char* b) { block_load<float, 4>(f(b, 4), element_aligned); }, ""},
          {"element at 2",
           [=](unsigned char* b) { block_load<float, 4>(f(b, 2), element_aligned); },
           "not 4-byte aligned"},
          {"overaligned 32 at 16",
           [=](unsigned char* b) { block_load<float, 8>(f(b, 16), overaligned<32>); },
           "not 32-byte aligned"},
          {"lsc at 4", [=](unsigned char* b) { lsc::lsc_block_load<uint32_t, 4>(u(b, 4)); }, ""},
          {"lsc hinted at 20",
           [=](unsigned char* b) {
             lsc::lsc_block_load<uint32_t, 1, lsc::lsc_data_size::default_size,
                                 lsc::cache_hint::cached, lsc::cache_hint::uncached>(u(b, 20));
           },
           ""},
          {"lsc at 2", [=](unsigned char* b) { lsc::lsc_block_load<uint32_t, 4>(u(b, 2)); },
           "not 4-byte aligned"},
          {"lsc store at 6",
           [=](unsigned char* b) { lsc::lsc_block_store<uint32_t, 2>(u(b, 6), 0u); },
           "not 4-byte aligned"},
      },
      buf);
}

// With memory checks on, accesses outside every live allocation raise, naming the access; the
// work-item's own stack and the kernel's captured values are private and always allowed.
TEST(Memory, GlobalBoundsChecks) {
  alignas(64) static unsigned char buf[1024];
  unsigned char* alloc = buf + 256;  // 256 live bytes with slack around them
  hostsycl::register_allocation(alloc, 256);
  hostsycl::set_memory_checks(true);
  auto f = [](unsigned char* b, int off) { return reinterpret_cast<float*>(b + off); };
  run_access_cases(
      {
          {"inside", [=](unsigned char* b) { block_load<float, 64>(f(b, 0)); }, ""},
          {"ends past the end", [=](unsigned char* b) { block_load<float, 16>(f(b, 208)); },
           "block_load of 64 bytes at 0x"},
          {"before the start", [=](unsigned char* b) { block_store<float, 4>(f(b, -16), 0.0f); },
           "block_store of 16 bytes"},
          {"gather lane past the end",
           [=](unsigned char* b) {
             gather<float, 4>(f(b, 0), simd<uint32_t, 4>{0, 4, 256, 8});
           },
           "gather of 4 bytes"},
          {"masked-off lane past the end",
           [=](unsigned char* b) {
             gather<float, 4>(f(b, 0), simd<uint32_t, 4>{0, 4, 256, 8}, simd_mask<4>{1, 1, 0, 1});
           },
           ""},
          {"lsc store past the end",
           [=](unsigned char* b) {
             lsc::lsc_block_store<uint32_t, 2>(reinterpret_cast<uint32_t*>(b + 252), 0u);
           },
           "lsc_block_store of 8 bytes"},
          {"scatter past the end",
           [=](unsigned char* b) {
             scatter<float, 2>(f(b, 0), simd<uint32_t, 2>{0, 512}, simd<float, 2>(1.0f));
           },
           "scatter of 4 bytes"},
          {"private stack array",
           [=](unsigned char*) {
             const uint32_t table[4] = {0, 1, 0, 0};
             gather<uint32_t, 2>(table, simd<uint32_t, 2>{0, 4});
           },
           ""},
      },
      alloc);
  // Checks off: nothing is checked; after the allocation ends, even its old bytes are refused.
  hostsycl::set_memory_checks(false);
  EXPECT_EQ(in_kernel([=] { block_load<float, 16>(f(alloc, 208)); }), "");
  hostsycl::set_memory_checks(true);
  hostsycl::unregister_allocation(alloc);
  EXPECT_NE(
      in_kernel([=] { block_load<float, 4>(f(alloc, 0)); }).find("outside every live allocation"),
      std::string::npos);
  hostsycl::set_memory_checks(false);
}

TEST(Memory, LocalMemoryBounds) {
  run_access_cases(
      {
          {"whole 64 KiB",
           [](unsigned char*) {
             slm_init<65536>();
             slm_block_store<float, 4>(65520, 1.0f);
           },
           ""},
          {"beyond 64 KiB", [](unsigned char*) { slm_init(65537); }, "exceeds the 65536 bytes"},
          {"load ends past the size",
           [](unsigned char*) {
             slm_init(1024);
             slm_block_load<float, 4>(1012);
           },
           "slm_block_load of 16 bytes at local offset 1012 is outside the 1024 bytes"},
          {"store at the end",
           [](unsigned char*) {
             slm_init(1024);
             slm_block_store<float, 4>(1008, 0.0f);
           },
           ""},
          {"nothing declared", [](unsigned char*) { slm_block_load<half, 8>(0); },
           "outside the 0 bytes"},
          {"scatter lane past the size",
           [](unsigned char*) {
             slm_init(64);
             slm_scatter<uint32_t, 2>(simd<uint32_t, 2>{0, 64}, 7u);
           },
           "slm_scatter of 4 bytes at local offset 64"},
      },
      nullptr);
}

TEST(Memory, ScatteredMessages) {
  alignas(64) uint16_t out[16] = {};
  alignas(64) float in[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint16_t* o = out;
  float* i = in;
  EXPECT_EQ(in_kernel([=] {
              // Four lanes of 32-bit values stored as their low 16 bits, element stride 3.
              simd<uint32_t, 4> vals = {0x11110001u, 0x22220002u, 0x33330003u, 0x44440004u};
              simd<uint32_t, 4> offs(0, 6);
              lsc::lsc_scatter<uint32_t, 1, lsc::lsc_data_size::u16u32, lsc::cache_hint::write_back,
                               lsc::cache_hint::write_back>(reinterpret_cast<uint32_t*>(o), offs,
                                                            vals, simd_mask<4>{1, 1, 1, 0});
              simd<float, 3> g = gather<float, 3>(i, simd<uint32_t, 3>{28, 0, 12});
              o[15] = static_cast<uint16_t>(g[0] * 100 + g[1] * 10 + g[2]);
            }),
            "");
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 2);
  EXPECT_EQ(out[6], 3);
  EXPECT_EQ(out[9], 0);  // masked-off lane
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[15], 703);
}

}  // namespace
