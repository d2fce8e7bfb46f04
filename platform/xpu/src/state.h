// State shared by the translation units of libhostxpu.
#pragma once

#include <cstdint>

#include <c10/core/Stream.h>

namespace xpu::detail {

constexpr uint32_t kDefaultSimdWidth = 8;
constexpr uint32_t kDefaultDeviceId = 0x56A0;
inline constexpr const char* kDefaultName = "Intel(R) Arc(TM) A770 Graphics";

// Throws c10::Error unless 0 <= index < device_count().
void check_device_index(int index);
// The device index a stream or device refers to: -1 means the current device of this thread.
int resolve_device_index(int index);
// The (device, stream id) of the queue with this host queue id; false if not one of ours.
bool stream_of_queue(uint64_t queue_id, int* device, c10::StreamId* stream);

}  // namespace xpu::detail
