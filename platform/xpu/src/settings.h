// The device records of HOSTXPU_DEVICES, read when libhostxpu brings its devices up (device.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace xpu::detail {

struct device_record {
  std::string name = kDefaultName;
  uint32_t eu_simd_width = kDefaultSimdWidth;
  uint32_t device_id = kDefaultDeviceId;
};

// The devices that HOSTXPU_DEVICES = `text` asks for: a JSON list of 1 to `max_devices` objects
// with the optional keys name (a string), eu_simd_width (1..0xFFFFFFFF) and device_id
// (0..0xFFFFFFFF); a key that is absent or null keeps the default. `text` is read as Python reads
// an environment variable (UTF-8, each byte outside a valid sequence one character of its own)
// and parsed as Python's json.loads parses it. A value that is not such a list throws
// std::runtime_error with the message that names the variable and, for a record, its index:
// "HOSTXPU_DEVICES is not valid JSON: Expecting value: line 1 column 2 (char 1)",
// "HOSTXPU_DEVICES[1]: unknown keys ['colour']", ... (values are shown as Python shows them).
std::vector<device_record> parse_devices(std::string_view text, int max_devices);

}  // namespace xpu::detail
