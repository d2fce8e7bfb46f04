// Devices, streams and their queues, and the device guard that PyTorch uses for xpu.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

#include "state.h"
#include "xpu/control.h"
#include "xpu/device_settings.h"
#include "xpu/startup.h"
#include "xpu/xpu.h"

namespace xpu {
namespace {

using c10::StreamId;

std::atomic<int> g_device_count{2};

// Streams handed out per device: ids 1..g_streams_made[d]; 0 is the default stream.
std::array<std::atomic<StreamId>, control::kMaxDevices> g_streams_made{};

thread_local int t_current_device = 0;
thread_local std::array<StreamId, control::kMaxDevices> t_current_stream{};

struct queue_table {
  std::mutex mutex;
  std::map<std::pair<int, StreamId>, std::unique_ptr<sycl::queue>> by_stream;
  std::unordered_map<uint64_t, std::pair<int, StreamId>> by_queue_id;
};

queue_table& queues() {
  static auto* table = new queue_table;  // never destroyed: queues outlive every static user
  return *table;
}

void set_defaults(int index) {
  hostsycl::set_device_properties(index, detail::kDefaultName, detail::kDefaultSimdWidth,
                                  detail::kDefaultDeviceId);
}

// HOSTXPU_DEVICES, when set (and not empty), replaces the devices and their properties; nothing
// changes when it fails its checks.
void apply_devices_setting() {
  const char* text = hostsycl::setting(kDevicesVariable);
  if (text == nullptr) return;
  const std::vector<device_properties> records = parse_devices(text, control::kMaxDevices);
  for (std::size_t i = 0; i < records.size(); ++i) {
    hostsycl::set_device_properties(static_cast<int>(i), records[i].name, records[i].eu_simd_width,
                                    records[i].device_id);
  }
  g_device_count = static_cast<int>(records.size());
}

// The start-up, made once: every device gets the default properties, then the settings are read
// and checked, HOSTXPU_DEVICES, HOSTXPU_KERNELS and HOSTXPU_ISA in this order (the last two are
// kept by the SYCL runtime, which reads them on first use). Returns the error of the first
// setting that failed, or "". It never throws: it runs from a static initializer.
std::string start_up() noexcept {
  std::string error;
  auto step = [&error](auto&& apply) {
    try {
      apply();
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    } catch (...) {
      if (error.empty()) error = "the xpu device's start-up failed";
    }
  };
  step([] {
    for (int i = 0; i < g_device_count.load(); ++i) set_defaults(i);
  });
  step(apply_devices_setting);
  step([] { hostsycl::host_kernels(); });
  step([] { hostsycl::host_isa(); });
  return error;
}

// The start-up happens when the library loads, or earlier if another static initializer asks
// for its result first.
const bool g_started = [] {
  startup_error();
  return true;
}();

void check_stream_id(int device, StreamId id) {
  TORCH_CHECK(id >= 0 && id <= g_streams_made[device].load(), "xpu:", device,
              " has no stream with id ", id);
}

}  // namespace

namespace detail {

void check_device_index(int index) {
  const int n = g_device_count.load();
  TORCH_CHECK(index >= 0 && index < n, "xpu device index ", index, " is out of range (", n,
              " device", n == 1 ? "" : "s", ")");
}

int resolve_device_index(int index) { return index < 0 ? t_current_device : index; }

bool stream_of_queue(uint64_t queue_id, int* device, StreamId* stream) {
  auto& t = queues();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.by_queue_id.find(queue_id);
  if (it == t.by_queue_id.end()) return false;
  *device = it->second.first;
  *stream = it->second.second;
  return true;
}

}  // namespace detail

const std::string& startup_error() {
  static const std::string error = start_up();
  return error;
}

sycl::queue& get_queue_from_stream(c10::Stream stream) {
  // A device whose settings failed serves no kernel: a C++ program sees the error at its first
  // launch (the Python modules fail their import with it).
  const std::string& failed = startup_error();
  TORCH_CHECK(failed.empty(), failed);
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU,
              "get_queue_from_stream: expected a stream of an xpu device, got one of ",
              stream.device());
  const int device = detail::resolve_device_index(stream.device_index());
  detail::check_device_index(device);
  check_stream_id(device, stream.id());
  auto& t = queues();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto& slot = t.by_stream[{device, stream.id()}];
  if (!slot) {
    slot = std::make_unique<sycl::queue>(hostsycl::make_device(device));
    t.by_queue_id[hostsycl::queue_id(*slot)] = {device, stream.id()};
  }
  return *slot;
}

namespace control {

int device_count() { return g_device_count.load(); }

int current_device() { return t_current_device; }

hostsycl::device_properties get_device_properties(int index) {
  detail::check_device_index(index);
  return hostsycl::get_device_properties(index);
}

void set_device_properties(int index, const std::string& name, uint32_t eu_simd_width,
                           uint32_t device_id) {
  detail::check_device_index(index);
  check_properties({name, eu_simd_width, device_id});
  hostsycl::set_device_properties(index, name, eu_simd_width, device_id);
}

StreamId current_stream(int device) {
  device = detail::resolve_device_index(device);
  detail::check_device_index(device);
  return t_current_stream[device];
}

StreamId exchange_stream(int device, StreamId id) {
  device = detail::resolve_device_index(device);
  detail::check_device_index(device);
  check_stream_id(device, id);
  return std::exchange(t_current_stream[device], id);
}

StreamId new_stream(int device) {
  device = detail::resolve_device_index(device);
  detail::check_device_index(device);
  return ++g_streams_made[device];
}

uint64_t queue_id(int device, StreamId id) {
  device = detail::resolve_device_index(device);
  detail::check_device_index(device);
  return hostsycl::queue_id(get_queue_from_stream(
      c10::Stream(c10::Stream::UNSAFE,
                  c10::Device(c10::DeviceType::XPU, static_cast<c10::DeviceIndex>(device)), id)));
}

void synchronize(int device) {
  if (device >= 0) detail::check_device_index(device);
  std::vector<sycl::queue*> todo;
  {
    auto& t = queues();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& [key, q] : t.by_stream)
      if (device < 0 || key.first == device) todo.push_back(q.get());
  }
  for (auto* q : todo) q->wait();
}

}  // namespace control

namespace {

// Device guard for c10::DeviceType::XPU: a current device per thread and a current stream per
// (thread, device). Submission is synchronous, so every stream is always idle.
struct guard_impl final : c10::impl::DeviceGuardImplInterface {
  static constexpr auto kType = c10::DeviceType::XPU;

  c10::DeviceType type() const override { return kType; }

  c10::Device exchangeDevice(c10::Device d) const override {
    c10::Device old = getDevice();
    setDevice(d);
    return old;
  }
  c10::Device getDevice() const override {
    return c10::Device(kType, static_cast<c10::DeviceIndex>(t_current_device));
  }
  void setDevice(c10::Device d) const override {
    TORCH_CHECK(d.type() == kType, "expected an xpu device, got ", d);
    if (d.index() < 0) return;
    detail::check_device_index(d.index());
    t_current_device = d.index();
  }
  void uncheckedSetDevice(c10::Device d) const noexcept override {
    if (d.index() >= 0 && d.index() < g_device_count.load()) t_current_device = d.index();
  }

  c10::Stream getStream(c10::Device d) const noexcept override {
    const int i = detail::resolve_device_index(d.index());
    const StreamId id = (i >= 0 && i < control::kMaxDevices) ? t_current_stream[i] : 0;
    return c10::Stream(c10::Stream::UNSAFE, c10::Device(kType, static_cast<c10::DeviceIndex>(i)),
                       id);
  }
  c10::Stream getDefaultStream(c10::Device d) const override {
    const int i = detail::resolve_device_index(d.index());
    detail::check_device_index(i);
    return c10::Stream(c10::Stream::DEFAULT, c10::Device(kType, static_cast<c10::DeviceIndex>(i)));
  }
  c10::Stream getStreamFromGlobalPool(c10::Device d, bool) const override {
    const int i = detail::resolve_device_index(d.index());
    return c10::Stream(c10::Stream::UNSAFE, c10::Device(kType, static_cast<c10::DeviceIndex>(i)),
                       control::new_stream(i));
  }
  c10::Stream exchangeStream(c10::Stream s) const noexcept override {
    const int i = detail::resolve_device_index(s.device_index());
    const c10::Device dev(kType, static_cast<c10::DeviceIndex>(i));
    if (i < 0 || i >= control::kMaxDevices) return c10::Stream(c10::Stream::DEFAULT, dev);
    const StreamId old = std::exchange(t_current_stream[i], s.id());
    return c10::Stream(c10::Stream::UNSAFE, dev, old);
  }

  c10::DeviceIndex deviceCount() const noexcept override {
    return static_cast<c10::DeviceIndex>(g_device_count.load());
  }
  bool queryStream(const c10::Stream&) const override { return true; }
  void synchronizeStream(const c10::Stream& s) const override { get_queue_from_stream(s).wait(); }
};

C10_REGISTER_GUARD_IMPL(XPU, guard_impl);

}  // namespace
}  // namespace xpu
