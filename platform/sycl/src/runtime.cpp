// Devices, queues, events and the registry of allocations that kernels may touch.
#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <hostsycl/host.hpp>
#include <nlohmann/json.hpp>

#include "executor.hpp"

namespace sycl {

// ---------------------------------------------------------------------------------------------
// Device properties: one record per index, shared by every device object of that index.
// ---------------------------------------------------------------------------------------------
namespace detail {
namespace {
std::mutex& properties_mutex() {
  static std::mutex m;
  return m;
}
std::map<int, device_properties>& properties_table() {
  static std::map<int, device_properties> t;
  return t;
}
device_properties default_properties() { return {"Intel(R) Arc(TM) A770 Graphics", 8u, 0x56A0u}; }
}  // namespace

device_properties get_device_properties(int index) {
  if (index < 0) throw sycl::exception("device index " + std::to_string(index) + " is negative");
  std::lock_guard<std::mutex> lock(properties_mutex());
  auto it = properties_table().find(index);
  return it == properties_table().end() ? default_properties() : it->second;
}

std::string demangle(const char* mangled) {
  int status = 0;
  char* s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || s == nullptr) return mangled;
  std::string out(s);
  std::free(s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Allocation registry. Kernels check against an immutable snapshot taken when a launch starts,
// so a checked access costs one binary search and no lock.
// ---------------------------------------------------------------------------------------------
std::atomic<bool> memory_checks_flag{false};

namespace {
struct registry {
  std::mutex m;
  std::map<uintptr_t, size_t> live;
  std::shared_ptr<const allocation_snapshot> snapshot;
  bool dirty = true;
};
registry& allocations() {
  static registry r;
  return r;
}
}  // namespace

std::shared_ptr<const allocation_snapshot> current_allocations() {
  registry& r = allocations();
  std::lock_guard<std::mutex> lock(r.m);
  if (r.dirty) {
    auto s = std::make_shared<allocation_snapshot>();
    s->ranges.reserve(r.live.size());
    for (const auto& [begin, bytes] : r.live) s->ranges.push_back({begin, begin + bytes});
    r.snapshot = std::move(s);
    r.dirty = false;
  }
  return r.snapshot;
}

const allocation_snapshot::range* allocation_snapshot::find(uintptr_t p, size_t bytes) const {
  // The last allocation starting at or before p is the only one that can hold it.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), p,
                             [](uintptr_t v, const range& r) { return v < r.begin; });
  if (it == ranges.begin()) return nullptr;
  --it;
  if (p + bytes < p || p + bytes > it->end) return nullptr;
  return &*it;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Queues: in-order and synchronous. One lock per queue keeps its kernels in submission order
// when several host threads share it.
// ---------------------------------------------------------------------------------------------
struct queue::impl {
  device dev;
  uint64_t id;
  std::mutex m;
};

namespace {
std::atomic<uint64_t> next_queue_id{1};
}

queue::queue(const device& dev) : impl_(std::make_shared<impl>()) {
  impl_->dev = dev;
  impl_->id = next_queue_id.fetch_add(1);
}

device queue::get_device() const { return impl_->dev; }
uint64_t queue::host_id() const { return impl_->id; }

event queue::run(handler& h, const detail::code_location& loc) {
  auto info = std::make_shared<detail::launch_info>();
  info->loc = loc;
  info->queue_id = impl_->id;
  const detail::kernel_launch& l = h.launch_;
  if (l.invoke || l.host_body) {
    info->kernel_name = *l.name;
    info->dims = l.dims;
    for (int d = 0; d < l.dims; ++d) {
      info->global[d] = l.global[d];
      info->local[d] = l.local[d];
    }
    std::lock_guard<std::mutex> lock(impl_->m);
    info->slm_bytes = detail::run_kernel(l);
  }
  return event(std::move(info));
}

}  // namespace sycl

// ---------------------------------------------------------------------------------------------
// The host platform's own API (hostsycl/host.hpp) over the internals above.
// ---------------------------------------------------------------------------------------------
namespace hostsycl {

void set_device_properties(int index, std::string name, uint32_t simd_width, uint32_t device_id) {
  if (index < 0) throw sycl::exception("device index " + std::to_string(index) + " is negative");
  std::lock_guard<std::mutex> lock(sycl::detail::properties_mutex());
  sycl::detail::properties_table()[index] =
      sycl::detail::device_properties{std::move(name), simd_width, device_id};
}

device_properties get_device_properties(int index) {
  return sycl::detail::get_device_properties(index);
}

sycl::device make_device(int index) {
  if (index < 0) throw sycl::exception("device index " + std::to_string(index) + " is negative");
  return access::device_of(index);
}

void register_allocation(const void* p, size_t bytes) {
  sycl::detail::registry& r = sycl::detail::allocations();
  std::lock_guard<std::mutex> lock(r.m);
  r.live[reinterpret_cast<uintptr_t>(p)] = bytes;
  r.dirty = true;
}

void unregister_allocation(const void* p) {
  sycl::detail::registry& r = sycl::detail::allocations();
  std::lock_guard<std::mutex> lock(r.m);
  if (r.live.erase(reinterpret_cast<uintptr_t>(p))) r.dirty = true;
}

void set_memory_checks(bool on) { sycl::detail::memory_checks_flag.store(on); }
bool memory_checks() { return sycl::detail::memory_checks_flag.load(); }

const char* setting(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr || *value == '\0' ? nullptr : value;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character or escape that begins at text[at]: its bytes and the characters it shows.
struct unit {
  std::size_t bytes, characters;
};

// A UTF-8 sequence: its first byte and the continuation bytes after it.
std::size_t sequence_bytes(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

unit unit_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.size() >= 2 && rest[0] == '\\') {
    const char kind = rest[1];
    if (static_cast<unsigned char>(kind) >= 0x80) return {1 + sequence_bytes(text, at + 1), 2};
    // \uXXXX, \UXXXXXXXX, \xXX: their hex digits, as many as there are; any other: one
    // character after the backslash.
    const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : kind == 'x' ? 2 : 0;
    std::size_t n = 2;
    while (n < rest.size() && n - 2 < digits && is_hex(rest[n])) ++n;
    return {n, n};
  }
  if (rest.substr(0, 3) == "<U+") {
    std::size_t n = 3;
    while (n < rest.size() && is_hex(rest[n])) ++n;
    if (n > 3 && n < rest.size() && rest[n] == '>') return {n + 1, n + 1};
  }
  return {sequence_bytes(text, at), 1};
}

}  // namespace

std::string bounded(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const unit u = unit_at(text, at);
    if (characters + u.characters > kMaxQuoted) return std::string(text.substr(0, at)) + "...";
    characters += u.characters;
    at += u.bytes;
  }
  return std::string(text);
}

std::string quoted_setting(std::string_view value) {
  // The JSON library writes the string, its escapes and the replacement of every ill-formed
  // UTF-8 part (one U+FFFD for each maximal ill-formed part, as Python's decoder gives).
  using json = nlohmann::json;
  return bounded(json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {
host_kernel_mode mode_from_environment() {
  const char* v = setting("HOSTXPU_KERNELS");
  if (v == nullptr || std::string(v) == "fast") return host_kernel_mode::fast;
  if (std::string(v) == "esimd") return host_kernel_mode::esimd;
  throw sycl::exception("HOSTXPU_KERNELS must be \"fast\" or \"esimd\", got " + quoted_setting(v));
}

std::atomic<int>& mode_flag() {
  static std::atomic<int> flag{static_cast<int>(mode_from_environment())};
  return flag;
}
}  // namespace

host_kernel_mode host_kernels() {
  return static_cast<host_kernel_mode>(mode_flag().load(std::memory_order_relaxed));
}

void set_host_kernels(host_kernel_mode mode) { mode_flag().store(static_cast<int>(mode)); }

}  // namespace hostsycl
