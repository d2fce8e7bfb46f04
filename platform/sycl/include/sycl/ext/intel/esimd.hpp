// Explicit-SIMD extension of the host SYCL runtime: vectors of up to 2048 elements with region
// views, block and scattered memory access with their alignment contracts, work-group local
// memory, fences and the work-group barrier.
//
// Element-wise operations follow C++'s usual arithmetic conversions on the element types
// (uint8_t & int gives int, int16_t * int16_t gives int), with sycl::half ranked as a floating
// type below float: half op half and half op integer give half, half op float gives float.
// Every half operation is computed in float and rounded to half once, as on the device; half
// vectors convert through float eight elements at a time with F16C where the compiler has it.
#pragma once

#include <sycl/sycl.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace sycl::ext::intel::esimd {

template <class T, int N>
class simd;
template <int N>
class simd_mask;
template <class T, int N, bool Const>
class simd_view;

namespace detail {
// Selects the constructor that leaves the elements unset, for results written in full at once.
struct no_init_t {};
inline constexpr no_init_t no_init{};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Alignment flags of block loads and stores
// ---------------------------------------------------------------------------------------------
struct element_aligned_tag {
  template <class T>
  static constexpr size_t alignment = alignof(T);
};
template <unsigned A>
struct overaligned_tag {
  static_assert(A > 0 && (A & (A - 1)) == 0, "alignment must be a power of two");
  template <class T>
  static constexpr size_t alignment = A;
};
inline constexpr element_aligned_tag element_aligned{};
template <unsigned A>
inline constexpr overaligned_tag<A> overaligned{};

namespace detail {

using sycl::half;

template <class T>
inline constexpr bool is_element_v =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, half>;

template <class T>
inline constexpr bool is_floating_v = std::is_floating_point_v<T> || std::is_same_v<T, half>;

// The type in which an element-wise operation on A and B is computed.
template <class A, class B>
struct computation {
  using type = decltype(std::declval<A>() + std::declval<B>());
};
template <>
struct computation<half, half> {
  using type = half;
};
template <class B>
requires(!std::is_same_v<B, half>) struct computation<half, B> {
  using type = std::conditional_t<std::is_floating_point_v<B>, std::common_type_t<float, B>, half>;
};
template <class A>
requires(!std::is_same_v<A, half>) struct computation<A, half> {
  using type = typename computation<half, A>::type;
};
template <class A, class B>
using computation_t = typename computation<A, B>::type;

// Result type of a shift: the promoted left operand, as in C++.
template <class A>
using promoted_t = decltype(+std::declval<A>());

// One element converted as the device converts: half through float by IEEE rules, floating to
// integer truncating toward zero and saturating (NaN gives 0), integer to integer modulo 2^n.
template <class To, class From>
inline To convert_scalar(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<To, half>) {
    return half(static_cast<float>(v));
  } else if constexpr (std::is_same_v<From, half>) {
    return convert_scalar<To>(static_cast<float>(v));
  } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    if (std::isnan(v)) return To(0);
    if (v <= static_cast<From>(std::numeric_limits<To>::lowest()))
      return std::numeric_limits<To>::lowest();
    if (v >= static_cast<From>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

// Bytes bytes from src to dst (the regions do not overlap), in vector moves of Unit (16 or 32)
// bytes. A load is served from the store buffer only when one earlier store covers it, so copies
// move data in the units its producers store and its consumers load: 8 halves (one F16C
// conversion) for half vectors, whole 32-byte registers for the rest.
template <size_t Bytes, size_t Unit = 32>
inline void copy_bytes(void* dst, const void* src) {
#if defined(__AVX__)
  if constexpr (Bytes >= Unit) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    constexpr size_t W = Bytes / Unit * Unit;
    for (size_t i = 0; i < W; i += Unit) {
      if constexpr (Unit == 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
      else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    }
    if constexpr (Bytes % Unit != 0) std::memcpy(d + W, s + W, Bytes % Unit);
    return;
  }
#endif
  std::memcpy(dst, src, Bytes);
}

// copy_bytes of N elements of T.
template <class T, int N>
inline void copy_elements(void* dst, const void* src) {
  copy_bytes<sizeof(T) * N, std::is_same_v<T, half> ? 16 : 32>(dst, src);
}

// Asks the cache for the Bytes bytes that follow a block just read from global memory. The
// kernels stream their weight rows block after block, so the next block of a row is what a
// work-item reads next. A prefetch never faults and reads nothing into a vector, so it may
// reach past the end of an allocation.
template <size_t Bytes>
inline void prefetch_next(const void* p) {
  if constexpr (Bytes >= 64) {
    const char* next = static_cast<const char*>(p) + Bytes;
    for (size_t o = 0; o < Bytes; o += 64) __builtin_prefetch(next + o);
  }
}

#if defined(__F16C__)
// Eight lanes of half arithmetic in float registers: widen 8 halves, narrow 8 floats rounding
// to nearest even. Half vectors are stored and read in these 16-byte units: a load is served
// from the store buffer without a stall only if it lies within one earlier store, and a value
// the compiler keeps in registers stays in whole xmm registers.
inline __m256 widen8(const half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m128i narrow8(__m256 f) {
  return _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
inline void store8(half* p, __m256 f) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), narrow8(f));
}
// The first M (< 8) halves at p as the low bits of an xmm register, the other bits 0, read in
// loads of exactly those bytes: the vectors below eight lanes of a pairwise-halves reduction
// were each just stored by one narrower store, which a wider load could not be served from.
template <int M>
inline __m128i load_part_bits(const half* p) {
  static_assert(M > 0 && M < 8);
  auto u16 = [p](int i) {
    uint16_t b;
    std::memcpy(&b, p + i, 2);
    return b;
  };
  auto u32 = [p](int i) {
    uint32_t b;
    std::memcpy(&b, p + i, 4);
    return b;
  };
  if constexpr (M == 1) {
    return _mm_cvtsi32_si128(u16(0));
  } else if constexpr (M == 2) {
    return _mm_cvtsi32_si128(static_cast<int>(u32(0)));
  } else if constexpr (M == 3) {
    return _mm_insert_epi16(_mm_cvtsi32_si128(static_cast<int>(u32(0))), u16(2), 2);
  } else {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    if constexpr (M == 4)
      return lo;
    else if constexpr (M == 5)
      return _mm_insert_epi16(lo, u16(4), 4);
    else if constexpr (M == 6)
      return _mm_insert_epi32(lo, static_cast<int>(u32(4)), 2);
    else
      return _mm_insert_epi16(_mm_insert_epi32(lo, static_cast<int>(u32(4)), 2), u16(6), 6);
  }
}
// Stores the low M (< 8) halves of h at p.
template <int M>
inline void store_part_bits(half* p, __m128i h) {
  static_assert(M > 0 && M < 8);
  if constexpr (M >= 4) _mm_storel_epi64(reinterpret_cast<__m128i*>(p), h);
  if constexpr (M % 4 >= 2) {
    const uint32_t b = static_cast<uint32_t>(_mm_extract_epi32(h, M >= 4 ? 2 : 0));
    std::memcpy(static_cast<void*>(p + (M >= 4 ? 4 : 0)), &b, 4);
  }
  if constexpr (M % 2 == 1) {
    const uint16_t b = static_cast<uint16_t>(_mm_extract_epi16(h, M - 1));
    std::memcpy(static_cast<void*>(p + M - 1), &b, 2);
  }
}
// The first M (< 8) halves at p, widened (4 lanes in an xmm register for M <= 4, else 8 in a
// ymm register); the other lanes are 0.
template <int M>
inline auto widen_part(const half* p) {
  if constexpr (M <= 4)
    return _mm_cvtph_ps(load_part_bits<M>(p));
  else
    return _mm256_cvtph_ps(load_part_bits<M>(p));
}
template <int M, class V>
inline void store_part(half* p, V f) {
  if constexpr (M <= 4)
    store_part_bits<M>(p, _mm_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  else
    store_part_bits<M>(p, narrow8(f));
}
#endif

// Bulk half <-> float conversions.
inline void halves_to_floats(const half* in, float* out, int n) {
  int i = 0;
#if defined(__F16C__)
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, widen8(in + i));
#endif
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

inline void floats_to_halves(const float* in, half* out, int n) {
  int i = 0;
#if defined(__F16C__)
  for (; i + 8 <= n; i += 8) store8(out + i, _mm256_loadu_ps(in + i));
#endif
  for (; i < n; ++i) out[i] = half(in[i]);
}

// 32-bit integers to half: exact in float below 2^24, and every integer that float rounds is
// beyond the half range, where both roundings give infinity.
inline void int32s_to_halves(const int32_t* in, half* out, int n) {
  int i = 0;
#if defined(__F16C__)
  auto f8 = [in](int j) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j)));
  };
  for (; i + 8 <= n; i += 8) store8(out + i, f8(i));
#endif
  for (; i < n; ++i) out[i] = half(static_cast<float>(in[i]));
}

#if defined(__AVX2__)
// Eight 8- or 16-bit integers at p widened to 32 bits (sign- or zero-extended by their type), read
// with a load no wider than the eight elements.
template <class From>
inline __m256i widen8_to_i32(const From* p) {
  __m128i raw;
  if constexpr (sizeof(From) == 1)
    raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  else
    raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (sizeof(From) == 1 && std::is_signed_v<From>)
    return _mm256_cvtepi8_epi32(raw);
  else if constexpr (sizeof(From) == 1)
    return _mm256_cvtepu8_epi32(raw);
  else if constexpr (std::is_signed_v<From>)
    return _mm256_cvtepi16_epi32(raw);
  else
    return _mm256_cvtepu16_epi32(raw);
}
#endif

template <class To, class From>
inline void convert_n(const From* in, To* out, int n) {
  if constexpr (std::is_same_v<To, From>) {
    std::memcpy(out, in, sizeof(To) * n);
  } else if constexpr (std::is_same_v<From, half> && std::is_same_v<To, float>) {
    halves_to_floats(in, out, n);
  } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, half>) {
    floats_to_halves(in, out, n);
  } else if constexpr (std::is_same_v<To, half> && std::is_same_v<From, int32_t>) {
    int32s_to_halves(in, out, n);
  } else if constexpr (std::is_integral_v<To> && sizeof(To) == 4 && std::is_integral_v<From> &&
                       sizeof(From) <= 2) {
    // 8- and 16-bit integers widened to 32 bits, eight at a time from loads of 8 or 16 bytes:
    // a vector usually comes from stores of 32 bytes or fewer, which a load of 64 could not
    // be served from.
    int i = 0;
#if defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
      const __m256i w = widen8_to_i32(in + i);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), w);
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<To>(in[i]);
  } else if constexpr (std::is_same_v<To, half> && std::is_integral_v<From> && sizeof(From) <= 2) {
    // 8- and 16-bit integers are exact in float: eight at a time widened to 32 bits, then to
    // float, then rounded to half.
    int i = 0;
#if defined(__AVX2__) && defined(__F16C__)
    for (; i + 8 <= n; i += 8) {
      const __m256i w = widen8_to_i32(in + i);
      store8(out + i, _mm256_cvtepi32_ps(w));
    }
#endif
    for (; i < n; ++i) out[i] = half(static_cast<float>(in[i]));
  } else if constexpr (std::is_same_v<To, half> && std::is_integral_v<From>) {
    // Integers reach half through float exactly: every integer that float would round is
    // beyond the half range anyway.
    float buf[64];
    for (int i = 0; i < n; i += 64) {
      const int m = std::min(64, n - i);
      for (int j = 0; j < m; ++j) buf[j] = static_cast<float>(in[i + j]);
      floats_to_halves(buf, out + i, m);
    }
  } else if constexpr (std::is_same_v<From, half>) {
    float buf[64];
    for (int i = 0; i < n; i += 64) {
      const int m = std::min(64, n - i);
      halves_to_floats(in + i, buf, m);
      for (int j = 0; j < m; ++j) out[i + j] = convert_scalar<To>(buf[j]);
    }
  } else {
    for (int i = 0; i < n; ++i) out[i] = convert_scalar<To>(in[i]);
  }
}

// n copies of v. Copying a block of them at a time lets the compiler store whole vector
// registers also for sycl::half, whose element-wise stores it does not vectorise.
template <class T>
inline void fill_n(T* out, int n, T v) {
  constexpr int B = 32 / sizeof(T) > 0 ? 32 / sizeof(T) : 1;
  if (n >= B) {
    T block[B];
    for (int i = 0; i < B; ++i) block[i] = v;
    int i = 0;
    for (; i + B <= n; i += B) std::memcpy(out + i, block, sizeof block);
    for (; i < n; ++i) out[i] = v;
  } else {
    for (int i = 0; i < n; ++i) out[i] = v;
  }
}

template <class T, int N>
constexpr size_t simd_alignment() {
  const size_t bytes = sizeof(T) * N;
  size_t a = 1;
  while (a * 2 <= bytes && a < 64) a *= 2;
  return std::max(a, alignof(T));
}

template <class X>
struct simd_traits {
  static constexpr bool is_simd = false;
};
template <class T, int N>
struct simd_traits<simd<T, N>> {
  static constexpr bool is_simd = true;
  using element = T;
  static constexpr int length = N;
};
template <class T, int N, bool C>
struct simd_traits<simd_view<T, N, C>> {
  static constexpr bool is_simd = true;
  using element = T;
  static constexpr int length = N;
};

[[noreturn]] inline void region_error(const char* what, int offset, int size, int stride, int n) {
  sycl::detail::kernel_error(std::string(what) + "<" + std::to_string(size) + ", " +
                             std::to_string(stride) + ">(" + std::to_string(offset) +
                             ") reaches beyond the " + std::to_string(n) +
                             " elements of its vector");
}

inline void check_region(int offset, int size, int stride, int n) {
  if (offset < 0 || offset + static_cast<long long>(size - 1) * stride >= n)
    region_error("select", offset, size, stride, n);
}

}  // namespace detail

template <class X>
concept simd_like = detail::simd_traits<std::remove_cvref_t<X>>::is_simd;
template <class X>
concept scalar_like = detail::is_element_v<std::remove_cvref_t<X>>;

// ---------------------------------------------------------------------------------------------
// simd_mask: one predicate per lane
// ---------------------------------------------------------------------------------------------
template <int N>
class simd_mask {
 public:
  simd_mask() : m_{} {}
  simd_mask(int v) {  // NOLINT: broadcast, as simd_mask<N> m = 1
    for (int i = 0; i < N; ++i) m_[i] = v != 0;
  }
  simd_mask(std::initializer_list<int> l) : m_{} {
    int i = 0;
    for (int v : l)
      if (i < N) m_[i++] = v != 0;
  }

  bool operator[](int i) const { return m_[i] != 0; }
  void set(int i, bool v) { m_[i] = v; }
  bool any() const {
    for (int i = 0; i < N; ++i)
      if (m_[i]) return true;
    return false;
  }
  bool all() const {
    for (int i = 0; i < N; ++i)
      if (!m_[i]) return false;
    return true;
  }

  friend simd_mask operator&(const simd_mask& a, const simd_mask& b) {
    return zip(a, b, [](bool x, bool y) { return x && y; });
  }
  friend simd_mask operator|(const simd_mask& a, const simd_mask& b) {
    return zip(a, b, [](bool x, bool y) { return x || y; });
  }
  friend simd_mask operator^(const simd_mask& a, const simd_mask& b) {
    return zip(a, b, [](bool x, bool y) { return x != y; });
  }
  friend simd_mask operator&&(const simd_mask& a, const simd_mask& b) { return a & b; }
  friend simd_mask operator||(const simd_mask& a, const simd_mask& b) { return a | b; }
  simd_mask operator~() const {
    return zip(*this, *this, [](bool x, bool) { return !x; });
  }
  simd_mask operator!() const { return ~*this; }
  simd_mask& operator&=(const simd_mask& o) { return *this = *this & o; }
  simd_mask& operator|=(const simd_mask& o) { return *this = *this | o; }
  simd_mask& operator^=(const simd_mask& o) { return *this = *this ^ o; }

 private:
  template <class F>
  static simd_mask zip(const simd_mask& a, const simd_mask& b, F f) {
    simd_mask r;
    for (int i = 0; i < N; ++i) r.m_[i] = f(a.m_[i] != 0, b.m_[i] != 0);
    return r;
  }
  uint16_t m_[N];
};

// ---------------------------------------------------------------------------------------------
// simd: a vector of N elements of T in an aligned array
// ---------------------------------------------------------------------------------------------
template <class T, int N>
class simd {
  static_assert(detail::is_element_v<T>, "simd element type must be arithmetic or sycl::half");
  static_assert(N > 0, "simd length must be positive");

 public:
  using element_type = T;
  using value_type = T;
  static constexpr int length = N;

  // The elements are unset, as on the device. With memory checks on they are all-ones bytes
  // (NaN for floating elements), so a kernel that reads a lane it never wrote shows it in its
  // results, as an unstaged read of local memory does.
  simd() {
    if (sycl::detail::memory_checks_flag.load(std::memory_order_relaxed))
      std::memset(static_cast<void*>(v_), 0xff, sizeof v_);
  }
  explicit simd(detail::no_init_t) {}
  template <class U>
  requires scalar_like<U> simd(U s) {  // NOLINT: broadcast
    detail::fill_n(v_, N, detail::convert_scalar<T>(s));
  }
  // base, base + step, base + 2 step, ...: each element computed in T's own arithmetic.
  simd(T base, T step) {
    if constexpr (std::is_same_v<T, sycl::half>) {
      float f[N];
      for (int i = 0; i < N; ++i)
        f[i] = static_cast<float>(base) + static_cast<float>(step) * static_cast<float>(i);
      detail::floats_to_halves(f, v_, N);
    } else {
      for (int i = 0; i < N; ++i)
        v_[i] = static_cast<T>(base + static_cast<T>(step * static_cast<T>(i)));
    }
  }
  simd(const simd&) = default;
  simd& operator=(const simd&) = default;
  template <class U>
  simd(const simd<U, N>& o) {  // NOLINT: element-wise conversion, implicit as on the device
    detail::convert_n<T, U>(o.data(), v_, N);
  }
  template <class U, bool C>
  simd(const simd_view<U, N, C>& v) : simd(v.read()) {}  // NOLINT
  simd(std::initializer_list<T> l) : v_{} {
    int i = 0;
    for (const T& x : l)
      if (i < N) v_[i++] = x;
  }

  T* data() { return v_; }
  const T* data() const { return v_; }

  T operator[](int i) const { return v_[i]; }
  T& operator[](int i) { return v_[i]; }

  template <class Flags = element_aligned_tag>
  void copy_from(const T* p, Flags = {});
  template <class Flags = element_aligned_tag>
  void copy_to(T* p, Flags = {}) const;

  template <int Size, int Stride = 1>
  simd_view<T, Size, false> select(int offset = 0) {
    detail::check_region(offset, Size, Stride, N);
    return simd_view<T, Size, false>(reinterpret_cast<unsigned char*>(v_) + sizeof(T) * offset,
                                     Stride);
  }
  template <int Size, int Stride = 1>
  simd_view<T, Size, true> select(int offset = 0) const {
    detail::check_region(offset, Size, Stride, N);
    return simd_view<T, Size, true>(
        const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(v_)) + sizeof(T) * offset,
        Stride);
  }
  template <class U>
  simd_view<U, N * sizeof(T) / sizeof(U), false> bit_cast_view() {
    static_assert((N * sizeof(T)) % sizeof(U) == 0,
                  "bit_cast_view: the vector's bytes do not divide into U");
    return simd_view<U, N * sizeof(T) / sizeof(U), false>(reinterpret_cast<unsigned char*>(v_), 1);
  }
  template <class U>
  simd_view<U, N * sizeof(T) / sizeof(U), true> bit_cast_view() const {
    static_assert((N * sizeof(T)) % sizeof(U) == 0,
                  "bit_cast_view: the vector's bytes do not divide into U");
    return simd_view<U, N * sizeof(T) / sizeof(U), true>(
        const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(v_)), 1);
  }

  // this[i] = m[i] ? v[i] : this[i]
  void merge(const simd& v, const simd_mask<N>& m) {
    for (int i = 0; i < N; ++i)
      if (m[i]) v_[i] = v.v_[i];
  }
  // this[i] = m[i] ? a[i] : b[i]
  void merge(const simd& a, const simd& b, const simd_mask<N>& m) {
    for (int i = 0; i < N; ++i) v_[i] = m[i] ? a.v_[i] : b.v_[i];
  }

  template <class X>
  simd& operator+=(const X& x) {
    return *this = *this + x;
  }
  template <class X>
  simd& operator-=(const X& x) {
    return *this = *this - x;
  }
  template <class X>
  simd& operator*=(const X& x) {
    return *this = *this * x;
  }
  template <class X>
  simd& operator/=(const X& x) {
    return *this = *this / x;
  }
  template <class X>
  simd& operator%=(const X& x) {
    return *this = *this % x;
  }
  template <class X>
  simd& operator&=(const X& x) {
    return *this = *this & x;
  }
  template <class X>
  simd& operator|=(const X& x) {
    return *this = *this | x;
  }
  template <class X>
  simd& operator^=(const X& x) {
    return *this = *this ^ x;
  }
  template <class X>
  simd& operator<<=(const X& x) {
    return *this = *this << x;
  }
  template <class X>
  simd& operator>>=(const X& x) {
    return *this = *this >> x;
  }

 private:
  alignas(detail::simd_alignment<T, N>()) T v_[N];
};

namespace detail {
// A vector of N zeros (all-zero bytes are 0 for every element type, +0.0 for floating ones).
template <class T, int N>
inline simd<T, N> zeros() {
  simd<T, N> r(no_init);
  std::memset(static_cast<void*>(r.data()), 0, sizeof(T) * N);
  return r;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// simd_view: a region of a vector (N elements of T, Stride apart), read and written in place
// ---------------------------------------------------------------------------------------------
template <class T, int N, bool Const>
class simd_view {
 public:
  using element_type = T;
  using value_type = T;
  static constexpr int length = N;

  simd_view(unsigned char* base, int stride) : base_(base), stride_(stride) {}
  simd_view(const simd_view&) = default;

  simd<T, N> read() const {
    simd<T, N> r(detail::no_init);
    if (stride_ == 1) {
      detail::copy_elements<T, N>(r.data(), base_);
    } else {
      for (int i = 0; i < N; ++i)
        std::memcpy(r.data() + i, base_ + sizeof(T) * i * stride_, sizeof(T));
    }
    return r;
  }
  operator simd<T, N>() const { return read(); }  // NOLINT
  T operator[](int i) const {
    T t;
    std::memcpy(&t, base_ + sizeof(T) * i * stride_, sizeof(T));
    return t;
  }

  void write(const simd<T, N>& v) requires(!Const) {
    if (stride_ == 1) {
      detail::copy_elements<T, N>(base_, v.data());
    } else {
      for (int i = 0; i < N; ++i)
        std::memcpy(base_ + sizeof(T) * i * stride_, v.data() + i, sizeof(T));
    }
  }
  simd_view& operator=(const simd_view& o) requires(!Const) {
    write(o.read());
    return *this;
  }
  template <class X>
  requires(!Const && (simd_like<X> || scalar_like<X>)) simd_view& operator=(const X& x) {
    write(simd<T, N>(x));
    return *this;
  }

  template <int Size, int Stride = 1>
  simd_view<T, Size, Const> select(int offset = 0) const {
    detail::check_region(offset, Size, Stride, N);
    return simd_view<T, Size, Const>(base_ + sizeof(T) * offset * stride_, stride_ * Stride);
  }
  template <class U>
  simd_view<U, N * sizeof(T) / sizeof(U), Const> bit_cast_view() const {
    static_assert((N * sizeof(T)) % sizeof(U) == 0,
                  "bit_cast_view: the region's bytes do not divide into U");
    if (stride_ != 1)
      sycl::detail::kernel_error("bit_cast_view of a region whose elements are not contiguous");
    return simd_view<U, N * sizeof(T) / sizeof(U), Const>(base_, 1);
  }

  template <class X>
  simd_view& operator+=(const X& x) requires(!Const) {
    write(read() + x);
    return *this;
  }
  template <class X>
  simd_view& operator-=(const X& x) requires(!Const) {
    write(read() - x);
    return *this;
  }
  template <class X>
  simd_view& operator*=(const X& x) requires(!Const) {
    write(read() * x);
    return *this;
  }
  template <class X>
  simd_view& operator/=(const X& x) requires(!Const) {
    write(read() / x);
    return *this;
  }
  template <class X>
  simd_view& operator%=(const X& x) requires(!Const) {
    write(read() % x);
    return *this;
  }
  template <class X>
  simd_view& operator&=(const X& x) requires(!Const) {
    write(read() & x);
    return *this;
  }
  template <class X>
  simd_view& operator|=(const X& x) requires(!Const) {
    write(read() | x);
    return *this;
  }
  template <class X>
  simd_view& operator^=(const X& x) requires(!Const) {
    write(read() ^ x);
    return *this;
  }
  template <class X>
  simd_view& operator<<=(const X& x) requires(!Const) {
    write(read() << x);
    return *this;
  }
  template <class X>
  simd_view& operator>>=(const X& x) requires(!Const) {
    write(read() >> x);
    return *this;
  }

 private:
  unsigned char* base_;
  int stride_;  // in elements of T
};

// ---------------------------------------------------------------------------------------------
// Element-wise operators
// ---------------------------------------------------------------------------------------------
namespace detail {

template <class X>
decltype(auto) as_value(const X& x) {
  if constexpr (simd_traits<std::remove_cvref_t<X>>::is_simd) {
    using S = simd<typename simd_traits<X>::element, simd_traits<X>::length>;
    if constexpr (std::is_same_v<X, S>)
      return (x);
    else
      return S(x.read());
  } else {
    return x;
  }
}

template <class A, class B>
constexpr int length_of() {
  if constexpr (simd_traits<A>::is_simd)
    return simd_traits<A>::length;
  else
    return simd_traits<B>::length;
}
template <class X>
struct element_of {
  using type = X;
};
template <class X>
requires(simd_traits<X>::is_simd) struct element_of<X> {
  using type = typename simd_traits<X>::element;
};

// Applies f lane by lane in type R to a and b (each a simd or a scalar).
template <class R, int N, class A, class B, class F>
simd<R, N> zip(const A& a, const B& b, F f) {
  simd<R, N> r(no_init);
  if constexpr (std::is_same_v<R, half>) {
    // Computed in float and rounded to half once per lane.
#if defined(__F16C__)
    constexpr bool a_half = std::is_same_v<A, simd<half, N>>,
                   b_half = std::is_same_v<B, simd<half, N>>;
    if constexpr ((a_half || !simd_traits<A>::is_simd) && (b_half || !simd_traits<B>::is_simd)) {
      // Eight lanes per step: widen, operate on the float vector, narrow.
      auto lanes = [](const auto& v, int i) {
        if constexpr (simd_traits<std::remove_cvref_t<decltype(v)>>::is_simd)
          return widen8(v.data() + i);
        else
          return _mm256_set1_ps(static_cast<float>(v));
      };
      int i = 0;
      for (; i + 8 <= N; i += 8) store8(r.data() + i, f(lanes(a, i), lanes(b, i)));
      if constexpr (N % 8 != 0) {
        // The last lanes, in registers of four or eight lanes.
        constexpr int M = N % 8;
        auto part = [i](const auto& v) {
          if constexpr (simd_traits<std::remove_cvref_t<decltype(v)>>::is_simd) {
            return widen_part<M>(v.data() + i);
          } else {
            if constexpr (M <= 4)
              return _mm_set1_ps(static_cast<float>(v));
            else
              return _mm256_set1_ps(static_cast<float>(v));
          }
        };
        store_part<M>(r.data() + i, f(part(a), part(b)));
      }
      return r;
    }
#endif
    constexpr int C = 64;
    float fa[C], fb[C], fr[C];
    for (int i = 0; i < N; i += C) {
      const int m = std::min(C, N - i);
      if constexpr (simd_traits<A>::is_simd)
        convert_n<float>(a.data() + i, fa, m);
      else
        for (int j = 0; j < m; ++j) fa[j] = static_cast<float>(a);
      if constexpr (simd_traits<B>::is_simd)
        convert_n<float>(b.data() + i, fb, m);
      else
        for (int j = 0; j < m; ++j) fb[j] = static_cast<float>(b);
      for (int j = 0; j < m; ++j) fr[j] = f(fa[j], fb[j]);
      floats_to_halves(fr, r.data() + i, m);
    }
  } else {
    for (int i = 0; i < N; ++i) {
      R x, y;
      if constexpr (simd_traits<A>::is_simd)
        x = convert_scalar<R>(a[i]);
      else
        x = convert_scalar<R>(a);
      if constexpr (simd_traits<B>::is_simd)
        y = convert_scalar<R>(b[i]);
      else
        y = convert_scalar<R>(b);
      r[i] = f(x, y);
    }
  }
  return r;
}

template <class C, int N, class A, class B, class F>
simd_mask<N> compare(const A& a, const B& b, F f) {
  simd_mask<N> m;
  using R = std::conditional_t<std::is_same_v<C, half>, float, C>;
  for (int i = 0; i < N; ++i) {
    R x, y;
    if constexpr (simd_traits<A>::is_simd)
      x = convert_scalar<R>(a[i]);
    else
      x = convert_scalar<R>(a);
    if constexpr (simd_traits<B>::is_simd)
      y = convert_scalar<R>(b[i]);
    else
      y = convert_scalar<R>(b);
    m.set(i, f(x, y));
  }
  return m;
}

template <class A, class B>
concept operands = (simd_like<A> && (simd_like<B> || scalar_like<B>)) ||
                   (scalar_like<A> && simd_like<B>);

template <class A, class B>
concept same_length =
    !simd_like<A> || !simd_like<B> ||
    simd_traits<std::remove_cvref_t<A>>::length == simd_traits<std::remove_cvref_t<B>>::length;

// Integer operations on 8- and 16-bit elements, whose results C++ promotes to int, computed in
// the elements' own width where that gives the same values: the byte decodes of the kernels
// then work on 32 lanes a register instead of 8.
//
// narrow_t<A, B>: the narrow element type E of the operands a and b (each a simd or a scalar)
// when every simd operand has elements of type E, an 8- or 16-bit integer type, and the other
// operand is an integer scalar; else void.
template <class A, class B>
struct narrow_of {
  using type = void;
};
template <class A, class B>
requires(simd_traits<A>::is_simd&& simd_traits<B>::is_simd&&
             std::is_same_v<typename simd_traits<A>::element,
                            typename simd_traits<B>::element>) struct narrow_of<A, B> {
  using type = typename simd_traits<A>::element;
};
template <class A, class B>
requires(simd_traits<A>::is_simd && !simd_traits<B>::is_simd &&
         std::is_integral_v<B>) struct narrow_of<A, B> {
  using type = typename simd_traits<A>::element;
};
template <class A, class B>
requires(!simd_traits<A>::is_simd && simd_traits<B>::is_simd &&
         std::is_integral_v<A>) struct narrow_of<A, B> {
  using type = typename simd_traits<B>::element;
};
template <class A, class B>
using narrow_candidate_t = typename narrow_of<A, B>::type;
template <class E>
inline constexpr bool narrow_integer_v = false;
template <class E>
requires std::is_integral_v<E>
inline constexpr bool narrow_integer_v<E> = sizeof(E) < sizeof(int);
template <class A, class B>
using narrow_t =
    std::conditional_t<narrow_integer_v<narrow_candidate_t<A, B>>, narrow_candidate_t<A, B>, void>;

// Whether operand x, converted to R, is the extension of a value of E: then a bitwise
// operation in R on such operands is the extension of the operation in E.
template <class E, class R, class X>
inline bool fits_narrow(const X& x) {
  if constexpr (simd_traits<X>::is_simd)
    return true;
  else
    return static_cast<R>(static_cast<E>(x)) == static_cast<R>(x);
}
template <class E, class X>
inline decltype(auto) as_narrow(const X& x) {
  if constexpr (simd_traits<X>::is_simd)
    return (x);
  else
    return static_cast<E>(x);
}

[[noreturn]] inline void division_by_zero() {
  sycl::detail::kernel_error("integer division by zero in a simd operation");
}

}  // namespace detail

// `bitwise`: & | ^, which on narrow operands are computed in their width (see narrow_t).
#define HOSTSYCL_SIMD_ARITH(op, expr, int_only, divides, bitwise)                           \
  template <class A, class B>                                                               \
  requires detail::operands<A, B> && detail::same_length<A, B>                              \
  auto operator op(const A& a, const B& b) {                                                \
    using EA = typename detail::element_of<std::remove_cvref_t<A>>::type;                   \
    using EB = typename detail::element_of<std::remove_cvref_t<B>>::type;                   \
    using R = detail::computation_t<EA, EB>;                                                \
    static_assert(!(int_only) || std::is_integral_v<R>,                                     \
                  "operator " #op " needs integer elements");                               \
    constexpr int N = detail::length_of<std::remove_cvref_t<A>, std::remove_cvref_t<B>>();  \
    auto f = [](auto x, auto y) {                                                           \
      if constexpr ((divides) && std::is_integral_v<R>)                                     \
        if (y == 0) detail::division_by_zero();                                             \
      return static_cast<decltype(x)>(expr);                                                \
    };                                                                                      \
    using E = detail::narrow_t<std::remove_cvref_t<A>, std::remove_cvref_t<B>>;             \
    if constexpr ((bitwise) && !std::is_void_v<E>) {                                        \
      if (detail::fits_narrow<E, R>(a) && detail::fits_narrow<E, R>(b))                     \
        return simd<R, N>(detail::zip<E, N>(detail::as_narrow<E>(detail::as_value(a)),      \
                                            detail::as_narrow<E>(detail::as_value(b)), f)); \
    }                                                                                       \
    return detail::zip<R, N>(detail::as_value(a), detail::as_value(b), f);                  \
  }
HOSTSYCL_SIMD_ARITH(+, x + y, false, false, false)
HOSTSYCL_SIMD_ARITH(-, x - y, false, false, false)
HOSTSYCL_SIMD_ARITH(*, x* y, false, false, false)
HOSTSYCL_SIMD_ARITH(/, x / y, false, true, false)
HOSTSYCL_SIMD_ARITH(%, x % y, true, true, false)
HOSTSYCL_SIMD_ARITH(&, x& y, true, false, true)
HOSTSYCL_SIMD_ARITH(|, x | y, true, false, true)
HOSTSYCL_SIMD_ARITH(^, x ^ y, true, false, true)
#undef HOSTSYCL_SIMD_ARITH

// `narrow_right`: >>, whose result on a narrow vector shifted by a scalar count always fits the
// vector's element type, so it is computed lane by lane in that width.
#define HOSTSYCL_SIMD_SHIFT(op, narrow_right)                                                 \
  template <class A, class B>                                                                 \
  requires detail::operands<A, B> && detail::same_length<A, B>                                \
  auto operator op(const A& a, const B& b) {                                                  \
    using EA = typename detail::element_of<std::remove_cvref_t<A>>::type;                     \
    using R = detail::promoted_t<EA>;                                                         \
    static_assert(std::is_integral_v<R>, "shifts need integer elements");                     \
    constexpr int N = detail::length_of<std::remove_cvref_t<A>, std::remove_cvref_t<B>>();    \
    if constexpr ((narrow_right) && simd_like<A> && scalar_like<B> &&                         \
                  detail::narrow_integer_v<EA>) {                                             \
      const int count = static_cast<int>(detail::convert_scalar<R>(b) & (sizeof(R) * 8 - 1)); \
      const simd<EA, N>& x = detail::as_value(a);                                             \
      simd<EA, N> r(detail::no_init);                                                         \
      for (int i = 0; i < N; ++i) r[i] = static_cast<EA>(x[i] op count);                      \
      return simd<R, N>(r);                                                                   \
    } else {                                                                                  \
      return detail::zip<R, N>(detail::as_value(a), detail::as_value(b), [](R x, R y) {       \
        return static_cast<R>(x op(y & (sizeof(R) * 8 - 1)));                                 \
      });                                                                                     \
    }                                                                                         \
  }
HOSTSYCL_SIMD_SHIFT(<<, false)
HOSTSYCL_SIMD_SHIFT(>>, true)
#undef HOSTSYCL_SIMD_SHIFT

#define HOSTSYCL_SIMD_CMP(op)                                                              \
  template <class A, class B>                                                              \
  requires detail::operands<A, B> && detail::same_length<A, B>                             \
  auto operator op(const A& a, const B& b) {                                               \
    using EA = typename detail::element_of<std::remove_cvref_t<A>>::type;                  \
    using EB = typename detail::element_of<std::remove_cvref_t<B>>::type;                  \
    constexpr int N = detail::length_of<std::remove_cvref_t<A>, std::remove_cvref_t<B>>(); \
    return detail::compare<detail::computation_t<EA, EB>, N>(                              \
        detail::as_value(a), detail::as_value(b), [](auto x, auto y) { return x op y; });  \
  }
HOSTSYCL_SIMD_CMP(==)
HOSTSYCL_SIMD_CMP(!=)
HOSTSYCL_SIMD_CMP(<)
HOSTSYCL_SIMD_CMP(<=)
HOSTSYCL_SIMD_CMP(>)
HOSTSYCL_SIMD_CMP(>=)
#undef HOSTSYCL_SIMD_CMP

template <class A>
requires simd_like<A>
auto operator-(const A& a) {
  using E = typename detail::simd_traits<std::remove_cvref_t<A>>::element;
  constexpr int N = detail::simd_traits<std::remove_cvref_t<A>>::length;
  if constexpr (std::is_same_v<E, sycl::half>) {
    simd<E, N> r = detail::as_value(a);
    for (int i = 0; i < N; ++i) r[i] = -r[i];
    return r;
  } else {
    using R = detail::promoted_t<E>;
    return detail::zip<R, N>(detail::as_value(a), R(0), [](R x, R) { return static_cast<R>(-x); });
  }
}
template <class A>
requires simd_like<A>
auto operator+(const A& a) { return detail::as_value(a); }
template <class A>
requires simd_like<A>
auto operator~(const A& a) {
  using E = typename detail::simd_traits<std::remove_cvref_t<A>>::element;
  using R = detail::promoted_t<E>;
  static_assert(std::is_integral_v<E>, "operator ~ needs integer elements");
  constexpr int N = detail::simd_traits<std::remove_cvref_t<A>>::length;
  return detail::zip<R, N>(detail::as_value(a), R(0), [](R x, R) { return static_cast<R>(~x); });
}
template <class A>
requires simd_like<A>
auto operator!(const A& a) { return a == 0; }

// Element-wise conversion.
template <class To, class From, int N>
simd<To, N> convert(const simd<From, N>& v) {
  return simd<To, N>(v);
}
template <class To, class From, int N, bool C>
simd<To, N> convert(const simd_view<From, N, C>& v) {
  return simd<To, N>(v.read());
}

// m[i] ? a[i] : b[i]
template <class T, int N>
simd<T, N> merge(const simd<T, N>& a, const simd<T, N>& b, const simd_mask<N>& m) {
  simd<T, N> r(detail::no_init);
  r.merge(a, b, m);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Global memory
// ---------------------------------------------------------------------------------------------
namespace detail {

template <size_t A>
inline void check_alignment(const void* p, const char* what, size_t bytes, const char* flag) {
  if (reinterpret_cast<uintptr_t>(p) % A != 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%s of %zu bytes at %p: the address is not %zu-byte aligned as %s requires", what,
                  bytes, p, A, flag);
    sycl::detail::kernel_error(buf);
  }
}

template <class Flags>
constexpr const char* flag_name() {
  if constexpr (std::is_same_v<Flags, element_aligned_tag>)
    return "element_aligned";
  else
    return "overaligned";
}

}  // namespace detail

template <class T, int N, class Flags = overaligned_tag<16>>
simd<T, N> block_load(const T* addr, Flags = {}) {
  detail::check_alignment<Flags::template alignment<T>>(addr, "block_load", sizeof(T) * N,
                                                        detail::flag_name<Flags>());
  sycl::detail::check_global(addr, sizeof(T) * N, "block_load");
  simd<T, N> r(detail::no_init);
  detail::copy_elements<T, N>(r.data(), addr);
  detail::prefetch_next<sizeof(T) * N>(addr);
  return r;
}

template <class T, int N, class Flags = overaligned_tag<16>>
void block_store(T* addr, const simd<T, N>& v, Flags = {}) {
  detail::check_alignment<Flags::template alignment<T>>(addr, "block_store", sizeof(T) * N,
                                                        detail::flag_name<Flags>());
  sycl::detail::check_global(addr, sizeof(T) * N, "block_store");
  detail::copy_elements<T, N>(addr, v.data());
}

template <class T, int N>
template <class Flags>
void simd<T, N>::copy_from(const T* p, Flags) {
  detail::check_alignment<Flags::template alignment<T>>(p, "copy_from", sizeof(T) * N,
                                                        detail::flag_name<Flags>());
  sycl::detail::check_global(p, sizeof(T) * N, "copy_from");
  detail::copy_elements<T, N>(v_, p);
}

template <class T, int N>
template <class Flags>
void simd<T, N>::copy_to(T* p, Flags) const {
  detail::check_alignment<Flags::template alignment<T>>(p, "copy_to", sizeof(T) * N,
                                                        detail::flag_name<Flags>());
  sycl::detail::check_global(p, sizeof(T) * N, "copy_to");
  detail::copy_elements<T, N>(p, v_);
}

// Lane i reads the T at byte offset byte_offsets[i] from p; masked-off lanes read nothing and
// give 0.
template <class T, int N>
simd<T, N> gather(const T* p, const simd<uint32_t, N>& byte_offsets, const simd_mask<N>& mask = 1) {
  simd<T, N> r = detail::zeros<T, N>();
  const unsigned char* base = reinterpret_cast<const unsigned char*>(p);
  for (int i = 0; i < N; ++i) {
    if (!mask[i]) continue;
    const unsigned char* a = base + byte_offsets[i];
    detail::check_alignment<alignof(T)>(a, "gather", sizeof(T), "the element type");
    sycl::detail::check_global(a, sizeof(T), "gather");
    std::memcpy(r.data() + i, a, sizeof(T));
  }
  return r;
}

// Lane i writes vals[i] at byte offset byte_offsets[i] from p.
template <class T, int N>
void scatter(T* p, const simd<uint32_t, N>& byte_offsets, const simd<T, N>& vals,
             const simd_mask<N>& mask = 1) {
  unsigned char* base = reinterpret_cast<unsigned char*>(p);
  for (int i = 0; i < N; ++i) {
    if (!mask[i]) continue;
    unsigned char* a = base + byte_offsets[i];
    detail::check_alignment<alignof(T)>(a, "scatter", sizeof(T), "the element type");
    sycl::detail::check_global(a, sizeof(T), "scatter");
    std::memcpy(a, vals.data() + i, sizeof(T));
  }
}

// ---------------------------------------------------------------------------------------------
// Work-group local memory
// ---------------------------------------------------------------------------------------------
template <uint32_t Bytes>
void slm_init() {
  static_assert(Bytes <= 65536, "a work-group has at most 65536 bytes of local memory");
  sycl::detail::slm_declare(Bytes);
}
inline void slm_init(uint32_t bytes) { sycl::detail::slm_declare(bytes); }

namespace detail {
template <class T>
inline unsigned char* slm_checked(uint32_t offset, uint32_t bytes, const char* what) {
  unsigned char* p = sycl::detail::slm_span(offset, bytes, what);
  if (offset % alignof(T) != 0)
    sycl::detail::kernel_error(std::string(what) + " at local offset " + std::to_string(offset) +
                               " is not aligned to its " + std::to_string(alignof(T)) +
                               "-byte elements");
  return p;
}
}  // namespace detail

template <class T, int N>
simd<T, N> slm_block_load(uint32_t byte_offset) {
  simd<T, N> r(detail::no_init);
  detail::copy_elements<T, N>(r.data(),
                              detail::slm_checked<T>(byte_offset, sizeof(T) * N, "slm_block_load"));
  return r;
}

template <class T, int N>
void slm_block_store(uint32_t byte_offset, const simd<T, N>& v) {
  detail::copy_elements<T, N>(detail::slm_checked<T>(byte_offset, sizeof(T) * N, "slm_block_store"),
                              v.data());
}

template <class T>
T slm_scalar_load(uint32_t byte_offset) {
  T t;
  std::memcpy(&t, detail::slm_checked<T>(byte_offset, sizeof(T), "slm_scalar_load"), sizeof(T));
  return t;
}

template <class T>
void slm_scalar_store(uint32_t byte_offset, T v) {
  std::memcpy(detail::slm_checked<T>(byte_offset, sizeof(T), "slm_scalar_store"), &v, sizeof(T));
}

template <class T, int N>
simd<T, N> slm_gather(const simd<uint32_t, N>& byte_offsets, const simd_mask<N>& mask = 1) {
  simd<T, N> r = detail::zeros<T, N>();
  for (int i = 0; i < N; ++i)
    if (mask[i])
      std::memcpy(r.data() + i, detail::slm_checked<T>(byte_offsets[i], sizeof(T), "slm_gather"),
                  sizeof(T));
  return r;
}

template <class T, int N>
void slm_scatter(const simd<uint32_t, N>& byte_offsets, const simd<T, N>& vals,
                 const simd_mask<N>& mask = 1) {
  for (int i = 0; i < N; ++i)
    if (mask[i])
      std::memcpy(detail::slm_checked<T>(byte_offsets[i], sizeof(T), "slm_scatter"),
                  vals.data() + i, sizeof(T));
}

// ---------------------------------------------------------------------------------------------
// Fences and the work-group barrier
// ---------------------------------------------------------------------------------------------
enum fence_mask : uint8_t {
  global_coherent_fence = 0x01,
  l3_flush_instructions = 0x02,
  l3_flush_texture_data = 0x04,
  l3_flush_constant_data = 0x08,
  l3_flush_rw_data = 0x10,
  local_barrier = 0x20,
  l1_flush_ro_data = 0x40,
  sw_barrier = 0x80,
};

enum class memory_kind : uint8_t { global = 0, image = 2, local = 3 };

// The work-items of a work-group run on one thread and memory is the host's, so a fence only
// has to keep the compiler from moving accesses across it.
template <uint8_t cntl>
void fence() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
template <memory_kind K>
void fence() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Suspends the work-item until all work-items of its work-group have reached a barrier.
inline void barrier() { sycl::detail::work_group_barrier(); }

}  // namespace sycl::ext::intel::esimd

// ---------------------------------------------------------------------------------------------
// LSC (load/store cache) messages with cache hints
// ---------------------------------------------------------------------------------------------
namespace sycl::ext::intel::experimental::esimd {

enum class cache_hint : uint8_t {
  none,
  uncached,
  cached,
  write_back,
  write_through,
  streaming,
  read_invalidate
};

enum class lsc_data_size : uint8_t { default_size, u8, u16, u32, u64, u8u32, u16u32, u16u32h };

namespace detail {
using ::sycl::ext::intel::esimd::simd;
using ::sycl::ext::intel::esimd::simd_mask;

template <cache_hint H>
inline constexpr bool load_hint_v = H != cache_hint::write_back&& H != cache_hint::write_through;
template <cache_hint H>
inline constexpr bool store_hint_v = H != cache_hint::cached&& H != cache_hint::read_invalidate;

template <class T, lsc_data_size DS>
inline constexpr bool block_size_ok_v = DS == lsc_data_size::default_size ||
                                        (DS == lsc_data_size::u32 && sizeof(T) == 4) ||
                                        (DS == lsc_data_size::u64 && sizeof(T) == 8);

// Bytes moved per element by a scattered message of data size DS on elements of T.
template <class T, lsc_data_size DS>
constexpr size_t scattered_bytes() {
  if constexpr (DS == lsc_data_size::default_size)
    return sizeof(T);
  else if constexpr (DS == lsc_data_size::u8 || DS == lsc_data_size::u8u32)
    return 1;
  else if constexpr (DS == lsc_data_size::u16 || DS == lsc_data_size::u16u32 ||
                     DS == lsc_data_size::u16u32h)
    return 2;
  else if constexpr (DS == lsc_data_size::u32)
    return 4;
  else
    return 8;
}
}  // namespace detail

// NElts consecutive 32- or 64-bit elements from p (4- or 8-byte aligned) into one vector.
template <class T, int NElts, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
::sycl::ext::intel::esimd::simd<T, NElts> lsc_block_load(const T* p,
                                                         detail::simd_mask<1> pred = 1) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "lsc_block_load moves 32- or 64-bit elements");
  static_assert(detail::block_size_ok_v<T, DS>,
                "lsc_block_load: data size does not match the element type");
  static_assert(detail::load_hint_v<L1H> && detail::load_hint_v<L3H>,
                "lsc_block_load: a store cache hint on a load");
  ::sycl::ext::intel::esimd::simd<T, NElts> r =
      ::sycl::ext::intel::esimd::detail::zeros<T, NElts>();
  if (!pred[0]) return r;
  ::sycl::ext::intel::esimd::detail::check_alignment<sizeof(T)>(
      p, "lsc_block_load", sizeof(T) * NElts, "an LSC block message");
  ::sycl::detail::check_global(p, sizeof(T) * NElts, "lsc_block_load");
  ::sycl::ext::intel::esimd::detail::copy_elements<T, NElts>(r.data(), p);
  ::sycl::ext::intel::esimd::detail::prefetch_next<sizeof(T) * NElts>(p);
  return r;
}

template <class T, int NElts, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
void lsc_block_store(T* p, const ::sycl::ext::intel::esimd::simd<T, NElts>& v,
                     detail::simd_mask<1> pred = 1) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "lsc_block_store moves 32- or 64-bit elements");
  static_assert(detail::block_size_ok_v<T, DS>,
                "lsc_block_store: data size does not match the element type");
  static_assert(detail::store_hint_v<L1H> && detail::store_hint_v<L3H>,
                "lsc_block_store: a load cache hint on a store");
  if (!pred[0]) return;
  ::sycl::ext::intel::esimd::detail::check_alignment<sizeof(T)>(
      p, "lsc_block_store", sizeof(T) * NElts, "an LSC block message");
  ::sycl::detail::check_global(p, sizeof(T) * NElts, "lsc_block_store");
  ::sycl::ext::intel::esimd::detail::copy_elements<T, NElts>(p, v.data());
}

// Lane i reads NElts elements from p + offsets[i]; with the data sizes u8u32 and u16u32 each
// element is one byte or two zero-extended into a 32-bit T.
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none, int N>
::sycl::ext::intel::esimd::simd<T, N * NElts> lsc_gather(const T* p,
                                                         const detail::simd<uint32_t, N>& offsets,
                                                         const detail::simd_mask<N>& pred = 1) {
  static_assert(detail::load_hint_v<L1H> && detail::load_hint_v<L3H>,
                "lsc_gather: a store cache hint on a load");
  constexpr size_t B = detail::scattered_bytes<T, DS>();
  static_assert(B <= sizeof(T), "lsc_gather: data size wider than the element type");
  ::sycl::ext::intel::esimd::simd<T, N* NElts> r =
      ::sycl::ext::intel::esimd::detail::zeros<T, N * NElts>();
  const unsigned char* base = reinterpret_cast<const unsigned char*>(p);
  for (int i = 0; i < N; ++i) {
    if (!pred[i]) continue;
    const unsigned char* a = base + offsets[i];
    ::sycl::ext::intel::esimd::detail::check_alignment<B>(a, "lsc_gather", B * NElts,
                                                          "its data size");
    ::sycl::detail::check_global(a, B * NElts, "lsc_gather");
    for (int k = 0; k < NElts; ++k) {
      T t{};
      if constexpr (B == sizeof(T)) {
        std::memcpy(&t, a + B * k, B);
      } else {
        std::conditional_t<B == 1, uint8_t, uint16_t> narrow;
        std::memcpy(&narrow, a + B * k, B);
        t = static_cast<T>(narrow);
      }
      r[k * N + i] = t;
    }
  }
  return r;
}

// Lane i writes NElts elements at p + offsets[i]; with the data sizes u8u32 and u16u32 each
// element's low byte or low two bytes.
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none, int N>
void lsc_scatter(T* p, const detail::simd<uint32_t, N>& offsets,
                 const detail::simd<T, N * NElts>& vals, const detail::simd_mask<N>& pred = 1) {
  static_assert(detail::store_hint_v<L1H> && detail::store_hint_v<L3H>,
                "lsc_scatter: a load cache hint on a store");
  constexpr size_t B = detail::scattered_bytes<T, DS>();
  static_assert(B <= sizeof(T), "lsc_scatter: data size wider than the element type");
  unsigned char* base = reinterpret_cast<unsigned char*>(p);
  for (int i = 0; i < N; ++i) {
    if (!pred[i]) continue;
    unsigned char* a = base + offsets[i];
    ::sycl::ext::intel::esimd::detail::check_alignment<B>(a, "lsc_scatter", B * NElts,
                                                          "its data size");
    ::sycl::detail::check_global(a, B * NElts, "lsc_scatter");
    for (int k = 0; k < NElts; ++k) {
      const T t = vals[k * N + i];
      if constexpr (B == sizeof(T)) {
        std::memcpy(a + B * k, &t, B);
      } else {
        const auto narrow = static_cast<std::conditional_t<B == 1, uint8_t, uint16_t>>(t);
        std::memcpy(a + B * k, &narrow, B);
      }
    }
  }
}

}  // namespace sycl::ext::intel::experimental::esimd
