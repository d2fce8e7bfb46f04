// Host SYCL runtime: the subset of SYCL 2020 that quarvel's kernels and its xpu layer use, run on
// the CPU. Queues are in-order and synchronous: submit() runs the command group and then the kernel
// to completion before it returns. Work-groups run in parallel on a thread pool; the work-items of
// one work-group run as fibers on one thread, so a work-group barrier truly suspends them.
#pragma once
//
// It offers the SYCL API and nothing else: what the host platform has beyond it (host-kernel
// mode, host engines, the pool loop, launches done by host implementations, launch records,
// device settings, memory checks) is declared in <hostsycl/host.hpp>, which only the platform,
// its tests and quarvel's host implementations can include.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#define SYCL_ESIMD_KERNEL
#define SYCL_ESIMD_FUNCTION
#define ESIMD_INLINE inline
#define SYCL_EXTERNAL

namespace hostsycl {
struct access;  // the host platform's own API reaches the runtime's internals through it
}

namespace sycl {

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------
class exception : public std::exception {
 public:
  explicit exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// ---------------------------------------------------------------------------------------------
// half: IEEE binary16 storage, arithmetic in float with one rounding per operation
// ---------------------------------------------------------------------------------------------
namespace detail {

// Portable conversions, bit-exact with the F16C instructions (round to nearest even, subnormals
// kept, overflow to infinity, NaN stays NaN with its payload's top bits and the quiet bit set).
inline uint16_t float_to_half_bits_portable(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t abs = x & 0x7fffffffu;
  if (abs >= 0x7f800000u) {  // inf or NaN
    if (abs == 0x7f800000u) return static_cast<uint16_t>(sign | 0x7c00u);
    return static_cast<uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
  }
  if (abs >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to >= 65520
  if (abs >= 0x38800000u) {                                              // normal half range
    const uint32_t mant_odd = (abs >> 13) & 1u;
    const uint32_t rounded = abs + 0xfffu + mant_odd;
    return static_cast<uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
  }
  if (abs < 0x33000000u)
    return static_cast<uint16_t>(sign);  // below half of the smallest subnormal
  // Subnormal half: value = m * 2^-24, m in [0, 1024]
  const uint32_t exp = abs >> 23;                       // 102..112
  const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;  // 24 significant bits
  const uint32_t shift = 126u - exp;                    // 14..24
  uint32_t m = mant >> shift;
  const uint32_t rem = mant & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1u);
  if (rem > halfway || (rem == halfway && (m & 1u))) ++m;
  return static_cast<uint16_t>(sign | m);
}

inline float half_bits_to_float_portable(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t x;
  if (exp == 0x1f) {
    x = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    x = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    x = sign;
  } else {  // subnormal: normalise
    uint32_t e = 113;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    x = sign | (e << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

inline uint16_t float_to_half_bits(float f) {
#if defined(__F16C__)
  return static_cast<uint16_t>(_cvtss_sh(f, 0));
#else
  return float_to_half_bits_portable(f);
#endif
}

inline float half_bits_to_float(uint16_t h) {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  return half_bits_to_float_portable(h);
#endif
}

// A double rounded to half directly (not through a float rounded to nearest, which could turn
// a value just above a half tie into the tie): round to float by truncation with a sticky low
// bit, which float's 13 spare bits then round correctly.
inline uint16_t double_to_half_bits(double d) {
  float f = static_cast<float>(d);
  if (d == d && static_cast<double>(f) != d) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const double af = static_cast<double>(f) < 0 ? -static_cast<double>(f) : static_cast<double>(f);
    const double ad = d < 0 ? -d : d;
    if (af > ad) --x;  // one step toward zero
    x |= 1u;
    std::memcpy(&f, &x, 4);
  }
  return float_to_half_bits(f);
}

}  // namespace detail

class half {
 public:
  half() = default;
  half(float f) : bits_(detail::float_to_half_bits(f)) {}    // NOLINT: implicit like the real type
  half(double d) : bits_(detail::double_to_half_bits(d)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  half(I i) : half(static_cast<float>(i)) {}  // NOLINT

  operator float() const { return detail::half_bits_to_float(bits_); }  // NOLINT

  static half from_bits(uint16_t b) {
    half h;
    h.bits_ = b;
    return h;
  }
  uint16_t bits() const { return bits_; }

  half operator-() const { return from_bits(static_cast<uint16_t>(bits_ ^ 0x8000u)); }
  half operator+() const { return *this; }

  friend half operator+(half a, half b) { return half(float(a) + float(b)); }
  friend half operator-(half a, half b) { return half(float(a) - float(b)); }
  friend half operator*(half a, half b) { return half(float(a) * float(b)); }
  friend half operator/(half a, half b) { return half(float(a) / float(b)); }
  half& operator+=(half o) { return *this = *this + o; }
  half& operator-=(half o) { return *this = *this - o; }
  half& operator*=(half o) { return *this = *this * o; }
  half& operator/=(half o) { return *this = *this / o; }
  half& operator++() { return *this += half(1.0f); }
  half& operator--() { return *this -= half(1.0f); }

  friend bool operator==(half a, half b) { return float(a) == float(b); }
  friend bool operator!=(half a, half b) { return float(a) != float(b); }
  friend bool operator<(half a, half b) { return float(a) < float(b); }
  friend bool operator<=(half a, half b) { return float(a) <= float(b); }
  friend bool operator>(half a, half b) { return float(a) > float(b); }
  friend bool operator>=(half a, half b) { return float(a) >= float(b); }

 private:
  uint16_t bits_;
};

static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>);

namespace detail {
// Mixed half/arithmetic operations: with a floating type, computed in the wider floating type;
// with an integer, computed as half.
template <class T>
using half_mixed_t =
    std::conditional_t<std::is_floating_point_v<T>, std::common_type_t<float, T>, half>;
template <class T>
inline constexpr bool half_peer_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
}  // namespace detail

#define HOSTSYCL_HALF_MIXED(op)                                         \
  template <class T, std::enable_if_t<detail::half_peer_v<T>, int> = 0> \
  inline detail::half_mixed_t<T> operator op(half a, T b) {             \
    using R = detail::half_mixed_t<T>;                                  \
    if constexpr (std::is_same_v<R, half>)                              \
      return half(float(a) op static_cast<float>(b));                   \
    else                                                                \
      return static_cast<R>(float(a)) op static_cast<R>(b);             \
  }                                                                     \
  template <class T, std::enable_if_t<detail::half_peer_v<T>, int> = 0> \
  inline detail::half_mixed_t<T> operator op(T a, half b) {             \
    using R = detail::half_mixed_t<T>;                                  \
    if constexpr (std::is_same_v<R, half>)                              \
      return half(static_cast<float>(a) op float(b));                   \
    else                                                                \
      return static_cast<R>(a) op static_cast<R>(float(b));             \
  }
HOSTSYCL_HALF_MIXED(+)
HOSTSYCL_HALF_MIXED(-)
HOSTSYCL_HALF_MIXED(*)
HOSTSYCL_HALF_MIXED(/)
#undef HOSTSYCL_HALF_MIXED

#define HOSTSYCL_HALF_CMP(op)                                               \
  template <class T, std::enable_if_t<detail::half_peer_v<T>, int> = 0>     \
  inline bool operator op(half a, T b) {                                    \
    using R = std::conditional_t<std::is_same_v<T, double>, double, float>; \
    return static_cast<R>(float(a)) op static_cast<R>(b);                   \
  }                                                                         \
  template <class T, std::enable_if_t<detail::half_peer_v<T>, int> = 0>     \
  inline bool operator op(T a, half b) {                                    \
    using R = std::conditional_t<std::is_same_v<T, double>, double, float>; \
    return static_cast<R>(a) op static_cast<R>(float(b));                   \
  }
HOSTSYCL_HALF_CMP(==)
HOSTSYCL_HALF_CMP(!=)
HOSTSYCL_HALF_CMP(<)
HOSTSYCL_HALF_CMP(<=)
HOSTSYCL_HALF_CMP(>)
HOSTSYCL_HALF_CMP(>=)
#undef HOSTSYCL_HALF_CMP

// ---------------------------------------------------------------------------------------------
// Ranges and work-item identity
// ---------------------------------------------------------------------------------------------
template <int D>
class range {
  static_assert(D == 1 || D == 2, "host SYCL supports 1- and 2-dimensional ranges");

 public:
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  range(size_t r0) : v_{r0, 1} {}  // NOLINT
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  range(size_t r0, size_t r1) : v_{r0, r1} {}

  size_t get(int d) const { return v_[d]; }
  size_t operator[](int d) const { return v_[d]; }
  size_t& operator[](int d) { return v_[d]; }
  size_t size() const { return D == 1 ? v_[0] : v_[0] * v_[1]; }
  friend bool operator==(const range& a, const range& b) {
    for (int d = 0; d < D; ++d)
      if (a.v_[d] != b.v_[d]) return false;
    return true;
  }
  friend bool operator!=(const range& a, const range& b) { return !(a == b); }

 private:
  size_t v_[2];
};

range(size_t)->range<1>;
range(size_t, size_t)->range<2>;

template <int D>
class nd_range {
 public:
  nd_range(range<D> global, range<D> local) : global_(global), local_(local) {}
  range<D> get_global_range() const { return global_; }
  range<D> get_local_range() const { return local_; }
  // Work-groups per dimension (a local size of 0 gives 0).
  range<D> get_group_range() const {
    range<D> g = global_;
    for (int d = 0; d < D; ++d) g[d] = local_[d] ? global_[d] / local_[d] : 0;
    return g;
  }

 private:
  range<D> global_;
  range<D> local_;
};

namespace detail {
// Everything a work-item may ask about itself; index 1 is the fastest-varying dimension of a
// 2-D range, as in SYCL (linear id = id[0] * range[1] + id[1]). Unused entries of a 1-D item
// hold id 0 and range 1.
struct item_state {
  size_t global_id[2];
  size_t local_id[2];
  size_t group[2];
  size_t global_range[2];
  size_t local_range[2];
  size_t group_range[2];
};
}  // namespace detail

template <int D>
class nd_item {
 public:
  explicit nd_item(const detail::item_state& s) : s_(s) {}

  size_t get_global_id(int d) const { return s_.global_id[d]; }
  size_t get_local_id(int d) const { return s_.local_id[d]; }
  size_t get_group(int d) const { return s_.group[d]; }
  size_t get_local_range(int d) const { return s_.local_range[d]; }
  size_t get_global_range(int d) const { return s_.global_range[d]; }
  size_t get_group_range(int d) const { return s_.group_range[d]; }
  size_t get_global_linear_id() const {
    return D == 1 ? s_.global_id[0] : s_.global_id[0] * s_.global_range[1] + s_.global_id[1];
  }
  size_t get_local_linear_id() const {
    return D == 1 ? s_.local_id[0] : s_.local_id[0] * s_.local_range[1] + s_.local_id[1];
  }
  size_t get_group_linear_id() const {
    return D == 1 ? s_.group[0] : s_.group[0] * s_.group_range[1] + s_.group[1];
  }
  range<D> get_global_range() const {
    if constexpr (D == 1)
      return range<1>(s_.global_range[0]);
    else
      return range<2>(s_.global_range[0], s_.global_range[1]);
  }
  range<D> get_local_range() const {
    if constexpr (D == 1)
      return range<1>(s_.local_range[0]);
    else
      return range<2>(s_.local_range[0], s_.local_range[1]);
  }

 private:
  detail::item_state s_;
};

// ---------------------------------------------------------------------------------------------
// Code location
// ---------------------------------------------------------------------------------------------
namespace detail {
class code_location {
 public:
  constexpr code_location(const char* file = nullptr, const char* func = nullptr,
                          unsigned long line = 0, unsigned long col = 0)
      : file_(file), func_(func), line_(line), col_(col) {}

  static constexpr code_location current(
      const char* file = __builtin_FILE(), const char* func = __builtin_FUNCTION(),
      unsigned long line = __builtin_LINE(),
      unsigned long col = std::source_location::current().column()) {
    return code_location(file, func, line, col);
  }

  constexpr const char* file_name() const { return file_; }
  constexpr const char* function_name() const { return func_; }
  constexpr unsigned long line_number() const { return line_; }
  constexpr unsigned long column_number() const { return col_; }

 private:
  const char* file_;
  const char* func_;
  unsigned long line_;
  unsigned long col_;
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------------
namespace detail {
struct device_properties {
  std::string name;
  uint32_t eu_simd_width;
  uint32_t device_id;
};
// The record of a device index (hostsycl::set_device_properties sets it).
device_properties get_device_properties(int index);
}  // namespace detail

namespace info {
namespace device {
struct name {
  using return_type = std::string;
  static return_type get(const detail::device_properties& p) { return p.name; }
};
}  // namespace device
}  // namespace info

namespace ext::intel::info::device {
struct gpu_eu_simd_width {
  using return_type = uint32_t;
  static return_type get(const sycl::detail::device_properties& p) { return p.eu_simd_width; }
};
struct device_id {
  using return_type = uint32_t;
  static return_type get(const sycl::detail::device_properties& p) { return p.device_id; }
};
}  // namespace ext::intel::info::device

class device {
 public:
  device() = default;  // the device of index 0

  template <class Param>
  typename Param::return_type get_info() const {
    return Param::get(detail::get_device_properties(index_));
  }
  bool is_gpu() const { return true; }
  friend bool operator==(const device& a, const device& b) { return a.index_ == b.index_; }
  friend bool operator!=(const device& a, const device& b) { return a.index_ != b.index_; }

 private:
  explicit device(int index) : index_(index) {}
  friend struct ::hostsycl::access;
  int index_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Kernel launches
// ---------------------------------------------------------------------------------------------
namespace detail {

// What the runtime records about one kernel launch.
struct launch_info {
  std::string kernel_name;  // demangled type name of the kernel object
  int dims = 0;
  size_t global[2] = {0, 0};
  size_t local[2] = {0, 0};
  uint32_t slm_bytes = 0;  // local memory the kernel declared per work-group
  code_location loc;
  uint64_t queue_id = 0;  // the queue that ran the launch
};

// Demangled name of a type (the mangled name if it cannot be demangled).
std::string demangle(const char* mangled);

template <class K>
const std::string& type_name_of() {
  static const std::string name = demangle(typeid(K).name());
  return name;
}

using kernel_invoker = void (*)(const void* kernel, const item_state& item);

// The kernel of a command group, type-erased for the executor.
struct kernel_launch {
  const std::string* name = nullptr;
  int dims = 0;
  size_t global[2] = {1, 1};
  size_t local[2] = {1, 1};
  kernel_invoker invoke = nullptr;
  std::shared_ptr<const void> kernel;  // the copied kernel object
  size_t kernel_bytes = 0;
  // A launch with a host implementation: `host_body` does the whole launch's work once, on the
  // submitting thread, in place of the work-items; it declares `host_slm_bytes` of local memory
  // per work-group, as the kernel would.
  std::function<void()> host_body;
  uint32_t host_slm_bytes = 0;
};

// Services for ESIMD code; valid while a kernel runs on the calling thread.
extern std::atomic<bool> memory_checks_flag;
// Raises if [p, p + bytes) is not inside one registered live allocation. The work-item's own
// stack and the kernel object (its private copies of captured values) are private memory and
// always pass.
void check_global_access(const void* p, size_t bytes, const char* what);
inline void check_global(const void* p, size_t bytes, const char* what) {
  if (memory_checks_flag.load(std::memory_order_relaxed)) check_global_access(p, bytes, what);
}
// Suspends the calling work-item until every work-item of its work-group has reached a barrier.
void work_group_barrier();
// Declares the work-group's local memory (at most 65536 bytes).
void slm_declare(uint32_t bytes);
// The local memory [offset, offset + bytes) of the calling work-group, checked against its size.
unsigned char* slm_span(uint32_t offset, uint32_t bytes, const char* what);
// Stops the running kernel with an error.
[[noreturn]] void kernel_error(const std::string& what);

}  // namespace detail

class event {
 public:
  event() : info_(std::make_shared<detail::launch_info>()) {}
  explicit event(std::shared_ptr<const detail::launch_info> info) : info_(std::move(info)) {}
  void wait() {}
  static void wait(const std::vector<event>&) {}

 private:
  friend struct ::hostsycl::access;
  std::shared_ptr<const detail::launch_info> info_;
};

class queue;

class handler {
 public:
  template <class K, int D>
  void parallel_for(nd_range<D> r, K kernel) {
    detail::kernel_launch l = first_action<K>(r);
    l.invoke = [](const void* k, const detail::item_state& s) {
      (*static_cast<const K*>(k))(nd_item<D>(s));
    };
    l.kernel = std::make_shared<const K>(std::move(kernel));
    l.kernel_bytes = sizeof(K);
    launch_ = std::move(l);
  }

 private:
  friend class queue;
  friend struct ::hostsycl::access;
  handler() = default;

  // The launch record of kernel type K over r; refuses a second action in one command group.
  template <class K, int D>
  detail::kernel_launch first_action(const nd_range<D>& r) const {
    if (launch_.invoke || launch_.host_body)
      throw sycl::exception(
          "a command group can hold only one action: a second parallel_for was submitted");
    detail::kernel_launch l;
    l.name = &detail::type_name_of<K>();
    l.dims = D;
    for (int d = 0; d < D; ++d) {
      l.global[d] = r.get_global_range()[d];
      l.local[d] = r.get_local_range()[d];
    }
    return l;
  }

  detail::kernel_launch launch_;
};

class queue {
 public:
  queue() : queue(device()) {}
  explicit queue(const device& dev);

  template <class CGF>
  event submit(CGF cgf, const detail::code_location& loc = detail::code_location::current()) {
    handler h;
    cgf(h);
    return run(h, loc);
  }

  device get_device() const;
  void wait() {}
  void wait_and_throw() {}
  friend bool operator==(const queue& a, const queue& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const queue& a, const queue& b) { return a.impl_ != b.impl_; }

 private:
  friend struct ::hostsycl::access;
  struct impl;
  uint64_t host_id() const;
  event run(handler& h, const detail::code_location& loc);
  std::shared_ptr<impl> impl_;
};

}  // namespace sycl
