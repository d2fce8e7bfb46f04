// Profiler log: while at least one hostxpu.profile() block is open, every kernel passed to
// profiler_record is kept with its launch shape, stream and code location.
#include <mutex>
#include <vector>

#include "state.h"
#include "xpu/control.h"
#include "xpu/xpu.h"

namespace xpu {
namespace {

struct entry {
  uint64_t seq;
  control::record rec;
};

struct profiler_log {
  std::mutex mutex;
  int open = 0;           // open profile blocks
  uint64_t next_seq = 0;  // sequence number of the next record
  std::vector<entry> entries;
  std::size_t dropped = 0;  // records refused because the log was full
};

profiler_log& log() {
  static auto* l = new profiler_log;
  return *l;
}

// The stream whose queue ran a launch, from the queue id on the launch record.
bool stream_of_launch(const hostsycl::launch_info& info, int* device, c10::StreamId* stream) {
  return detail::stream_of_queue(info.queue_id, device, stream);
}

}  // namespace

void profiler_record(std::string name, sycl::event& e) {
  auto& l = log();
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.open == 0) return;
  }
  const hostsycl::launch_info& info = hostsycl::info_of(e);
  control::record r;
  r.name = std::move(name);
  r.kernel = info.kernel_name;
  for (int d = 0; d < info.dims; ++d) {
    r.global_range.push_back(info.global[d]);
    r.local_range.push_back(info.local[d]);
  }
  r.slm_bytes = info.slm_bytes;
  int device = -1;
  c10::StreamId stream = -1;
  if (stream_of_launch(info, &device, &stream)) {
    r.device = device;
    r.stream_id = stream;
  }
  r.file = info.loc.file_name() ? info.loc.file_name() : "";
  r.function = info.loc.function_name() ? info.loc.function_name() : "";
  r.line = info.loc.line_number();
  r.column = info.loc.column_number();

  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.open == 0) return;
  if (l.entries.size() >= control::kMaxRecords) {
    ++l.dropped;
    ++l.next_seq;
    return;
  }
  l.entries.push_back({l.next_seq++, std::move(r)});
}

namespace control {

uint64_t profile_begin() {
  auto& l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  ++l.open;
  return l.next_seq;
}

std::vector<record> profile_end(uint64_t mark, std::size_t* dropped) {
  auto& l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  std::vector<record> out;
  for (auto& e : l.entries)
    if (e.seq >= mark) out.push_back(e.rec);
  if (dropped) *dropped = l.dropped;
  if (l.open > 0 && --l.open == 0) {
    l.entries.clear();
    l.entries.shrink_to_fit();
    l.dropped = 0;
  }
  return out;
}

}  // namespace control
}  // namespace xpu
