// Control of the host xpu layer: devices, streams, profiling and memory accounting. The Python
// module hostxpu is a thin layer over these; C++ tests may use them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <c10/core/Stream.h>
#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

namespace xpu::control {

// Upper bound for the number of devices (HOSTXPU_DEVICES may ask for up to this many).
constexpr int kMaxDevices = 16;

// Devices. There are two unless HOSTXPU_DEVICES (read at start-up, xpu/startup.h) says
// otherwise; every device starts with the default properties (name "Intel(R) Arc(TM) A770
// Graphics", EU SIMD width 8, device id 0x56A0). set_device_properties checks the properties
// with the rules of xpu/device_settings.h and throws its property_error.
int device_count();
hostsycl::device_properties get_device_properties(int index);
void set_device_properties(int index, const std::string& name, uint32_t eu_simd_width,
                           uint32_t device_id);

// The current device of this thread (set by PyTorch's device guards).
int current_device();

// Streams. Stream id 0 is the default stream of each device; new_stream hands out 1, 2, ...
// Current streams are per (thread, device).
c10::StreamId current_stream(int device);
c10::StreamId exchange_stream(int device, c10::StreamId id);  // returns the previous one
c10::StreamId new_stream(int device);
// The host id (hostsycl::queue_id) of the queue behind a stream; makes the queue if needed.
uint64_t queue_id(int device, c10::StreamId id);
// Waits for every queue of a device, or of all devices when device < 0.
void synchronize(int device);

// Profiling. profile_begin turns recording on and returns a mark; profile_end(mark) returns the
// records made since that mark and turns recording off once every begin has been ended.
// At most kMaxRecords records are kept while profiling; later ones are counted as dropped.
constexpr std::size_t kMaxRecords = 100000;
struct record {
  std::string name;
  std::string kernel;
  std::vector<std::size_t> global_range;
  std::vector<std::size_t> local_range;
  uint32_t slm_bytes = 0;
  int device = -1;  // -1: the queue is not one of ours
  int64_t stream_id = -1;
  std::string file;
  std::string function;
  unsigned long line = 0;
  unsigned long column = 0;
};
uint64_t profile_begin();
std::vector<record> profile_end(uint64_t mark, std::size_t* dropped = nullptr);

// Memory: blocks of the xpu allocator that are alive, and the kernel bounds checks.
std::size_t live_allocations();
bool set_memory_checks(bool on);  // returns the previous setting

}  // namespace xpu::control
