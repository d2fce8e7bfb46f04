// The properties of an xpu device and their rules, the one place they stand: the records of
// HOSTXPU_DEVICES (read when the device comes up), hostxpu.set_device_properties and
// xpu::control::set_device_properties all check a device's properties with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <hostsycl/host.hpp>

namespace xpu {

using device_properties = hostsycl::device_properties;

// A property of a device record: its key, where the record keeps it (null: the name, a string;
// else an integer field) and, for an integer, its range and the words a refusal says it in.
struct property_rule {
  std::string_view key;
  uint32_t device_properties::*field;
  int64_t min, max;
  const char* range;
};
// The properties, in the order a call gives them by position.
inline constexpr property_rule kPropertyRules[] = {
    {"name", nullptr, 0, 0, nullptr},
    {"eu_simd_width", &device_properties::eu_simd_width, 1, 0xFFFFFFFF, "a positive 32-bit value"},
    {"device_id", &device_properties::device_id, 0, 0xFFFFFFFF, "in 0..0xFFFFFFFF"},
};
// The place of `key`'s rule in kPropertyRules, or -1 when no property has that key. (An index,
// not a pointer: a module built with hidden symbols has its own copy of the table.)
int property_index(std::string_view key);

// A value given for a property, as its caller read it (from JSON or from Python).
struct property_value {
  // none: absent or null, which keeps the property's value.
  enum class kind { none, string, integer, other } type = kind::none;
  std::string text;         // string: its characters in UTF-8
  bool utf8 = true;         // string: false when it has no UTF-8 form (a lone surrogate)
  bool in_64_bits = false;  // integer: whether `integer` holds it (else it is out of every range)
  int64_t integer = 0;
  std::string shown;  // the value as the caller's language writes it, for a refusal
};

// A refusal of a property's value: its type (`type_fault`, TypeError in Python) or its value.
// Its destructor is defined in libhostxpu, which so holds the one type identity that modules
// catch it by.
class property_error : public std::invalid_argument {
 public:
  property_error(bool type_fault, const std::string& what)
      : std::invalid_argument(what), type_fault_(type_fault) {}
  ~property_error() override;
  bool type_fault() const { return type_fault_; }

 private:
  bool type_fault_;
};

// Sets the property of `props` that `rule` describes to `value` (one of kind none changes
// nothing), or throws property_error: "eu_simd_width must be an integer, got 8.0",
// "eu_simd_width must be a positive 32-bit value, got 0", "name must be a string, got 5". A
// message quotes at most 80 characters of the value as shown, a longer one cut and marked "...".
void set_property(device_properties& props, const property_rule& rule, const property_value& value);
// Throws property_error unless every property of `props` is in its range.
void check_properties(const device_properties& props);

// HOSTXPU_DEVICES: an empty value is as if the variable were unset.
inline constexpr const char* kDevicesVariable = "HOSTXPU_DEVICES";
// The longest value read: 16 records with long names fit many times over.
inline constexpr std::size_t kMaxDevicesText = 64 * 1024;

// The devices that HOSTXPU_DEVICES = `text` asks for: a JSON list of 1 to `max_devices` objects
// whose keys are those of kPropertyRules, each at most once; a key that is absent or null keeps
// the default property. Read by a JSON library's event interface, so that nothing larger than
// one record is built and the reading stops at the first fault; a text longer than
// kMaxDevicesText is refused before it is read. Anything else throws std::runtime_error with a
// message that names the variable, the record ("HOSTXPU_DEVICES[1]") and the key where there is
// one, and says what is wrong; a syntax error in the library's words. A number beyond what the
// library holds (1e400, an integer of 400 digits) is the fault of its place, as any number
// beyond 64 bits is. A message quotes at most 80 characters of a value, a key or the library's
// last token, a longer one cut and marked "...".
std::vector<device_properties> parse_devices(std::string_view text, int max_devices);

}  // namespace xpu
