// The rules of a device's properties, and HOSTXPU_DEVICES read with them by the event (SAX)
// interface of nlohmann's JSON library.
#include <xpu/device_settings.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state.h"

namespace xpu {

property_error::~property_error() = default;

int property_index(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kPropertyRules); ++i) {
    if (kPropertyRules[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Every message quotes a value, a key or the library's last token by hostsycl's rule (at most
// 80 characters, cut between two characters or escapes and marked "...").
using hostsycl::bounded;

void check_range(const property_rule& rule, int64_t value, bool in_64_bits,
                 const std::string& shown) {
  if (!in_64_bits || value < rule.min || value > rule.max) {
    throw property_error(
        false, std::string(rule.key) + " must be " + rule.range + ", got " + bounded(shown));
  }
}

}  // namespace

void set_property(device_properties& props, const property_rule& rule,
                  const property_value& value) {
  using kind = property_value::kind;
  if (value.type == kind::none) return;
  const std::string key(rule.key);
  if (rule.field == nullptr) {
    if (value.type != kind::string) {
      throw property_error(true, key + " must be a string, got " + bounded(value.shown));
    }
    if (!value.utf8) {
      throw property_error(false, key + " must be encodable in UTF-8, got " + bounded(value.shown));
    }
    props.name = value.text;
    return;
  }
  if (value.type != kind::integer) {
    throw property_error(true, key + " must be an integer, got " + bounded(value.shown));
  }
  check_range(rule, value.integer, value.in_64_bits, value.shown);
  props.*rule.field = static_cast<uint32_t>(value.integer);
}

void check_properties(const device_properties& props) {
  for (const property_rule& rule : kPropertyRules) {
    if (rule.field == nullptr) continue;
    const uint32_t value = props.*rule.field;
    check_range(rule, value, true, std::to_string(value));
  }
}

namespace {

using json = nlohmann::json;

// `text` with every byte that is not part of a UTF-8 sequence replaced by U+FFFD: the library's
// syntax errors quote the text they stopped at, and a message reaches Python, which needs UTF-8.
std::string valid_utf8(const std::string& text) {
  const std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

// The reader of HOSTXPU_DEVICES: the events of the library's parser, checked and applied to one
// record at a time. A fault stops the parse (its event returns false) with `error` set. The
// list's items are counted as they come, so a list too long is refused at the first item past
// the last allowed one; every list or object inside a record is a fault at once, so the parse
// never goes deeper than a record's values, whatever the text holds.
class devices_reader final : public nlohmann::json_sax<json> {
 public:
  explicit devices_reader(int max_devices) : max_devices_(max_devices) {}

  std::vector<device_properties> records;
  std::string error;

  bool null() override {
    property_value p;
    p.shown = "null";
    return value(p);
  }
  bool boolean(bool v) override { return value(other(v ? "true" : "false")); }
  bool number_integer(number_integer_t v) override { return value(integer(v, std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    constexpr auto largest = static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max());
    property_value p = integer(static_cast<int64_t>(v), std::to_string(v));
    p.in_64_bits = v <= largest;
    return value(p);
  }
  // The library reads an integer beyond 64 bits as a float; its text tells them apart.
  bool number_float(number_float_t, const string_t& text) override {
    return value(number_of_text(text));
  }
  bool string(string_t& v) override {
    property_value p;
    p.type = property_value::kind::string;
    p.text = v;
    p.shown = json(v).dump();
    return value(p);
  }
  bool binary(binary_t&) override { return value(other("binary data")); }

  bool start_object(std::size_t) override {
    if (depth_ != 1) return value(other("an object"));
    if (!next_item()) return false;
    records.push_back({detail::kDefaultName, detail::kDefaultSimdWidth, detail::kDefaultDeviceId});
    given_.assign(std::size(kPropertyRules), false);
    depth_ = 2;
    return true;
  }
  bool key(string_t& k) override {
    rule_ = property_index(k);
    if (rule_ < 0) {
      std::string keys;
      for (std::size_t i = 0; i < std::size(kPropertyRules); ++i) {
        keys += i == 0 ? "" : i + 1 == std::size(kPropertyRules) ? " and " : ", ";
        keys += kPropertyRules[i].key;
      }
      return fail(record() + ": unknown key " + bounded(json(k).dump()) + "; a record's keys are " +
                  keys);
    }
    const auto at = static_cast<std::size_t>(rule_);
    if (given_[at]) return fail(record() + ": key " + json(k).dump() + " is given twice");
    given_[at] = true;
    return true;
  }
  bool end_object() override {
    depth_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0) return value(other("a list"));
    depth_ = 1;
    return true;
  }
  bool end_array() override {
    if (items_ == 0) return fail(not_a_list("an empty list"));
    depth_ = 0;
    return true;
  }

  // A number beyond a double (1e400, an integer of 400 digits) is valid JSON that the library
  // does not hold: it stops with an overflow, which is the fault of the value in that place, as
  // an integer beyond 64 bits is.
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    constexpr int kNumberOverflow = 406;
    if (e.id == kNumberOverflow && !token.empty() &&
        token.find_first_not_of("+-.0123456789eE") == std::string::npos) {
      if (!value(number_of_text(token))) return false;
    }
    return fail(std::string(kDevicesVariable) + " is not valid JSON: " + library_words(e, token));
  }

  // What the library says of a fault, without the name of its exception type, and with the
  // token it quotes (`token`, the text read last) bounded.
  static std::string library_words(const std::exception& e, const std::string& token = {}) {
    std::string what = e.what();
    const std::size_t end = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && end != std::string::npos) what.erase(0, end + 2);
    const std::size_t at = token.empty() ? std::string::npos : what.find("'" + token + "'");
    if (at != std::string::npos) what.replace(at + 1, token.size(), bounded(token));
    return valid_utf8(what);
  }

 private:
  static property_value other(const std::string& shown) {
    property_value p;
    p.type = property_value::kind::other;
    p.shown = shown;
    return p;
  }
  // A number that the library holds as a float or not at all, by its text: an integer beyond
  // 64 bits (out of every range), or a number with a fraction or an exponent (no integer).
  static property_value number_of_text(const std::string& text) {
    if (text.find_first_of(".eE") != std::string::npos) return other(text);
    property_value p = integer(0, text);
    p.in_64_bits = false;
    return p;
  }
  static property_value integer(int64_t v, const std::string& shown) {
    property_value p;
    p.type = property_value::kind::integer;
    p.integer = v;
    p.in_64_bits = true;
    p.shown = shown;
    return p;
  }

  // The name of the record being read, or at depth 1 of the list's latest item.
  std::string record() const {
    return std::string(kDevicesVariable) + "[" + std::to_string(items_ - 1) + "]";
  }
  std::string not_a_list(const std::string& got) const {
    return std::string(kDevicesVariable) + " must be a JSON list of 1 to " +
           std::to_string(max_devices_) + " device records, got " + got;
  }
  bool fail(const std::string& message) {
    error = message;
    return false;
  }
  // Counts an item of the list; false past the last one allowed.
  bool next_item() {
    if (items_ == max_devices_) {
      return fail(not_a_list("a list of more than " + std::to_string(max_devices_)));
    }
    ++items_;
    return true;
  }

  // A value where the text stands: the whole text, an item of the list or a record's value.
  bool value(const property_value& v) {
    if (depth_ == 0) return fail(not_a_list(bounded(v.shown)));
    if (depth_ == 1) {
      return next_item() && fail(record() + " must be a JSON object, got " + bounded(v.shown));
    }
    try {
      set_property(records.back(), kPropertyRules[rule_], v);
    } catch (const property_error& e) {
      return fail(record() + ": " + e.what());
    }
    return true;
  }

  int max_devices_;
  int depth_ = 0;  // 0: outside the list, 1: in the list, 2: in a record
  int items_ = 0;  // the list's items so far
  int rule_ = -1;  // the rule of the key being read
  std::vector<bool> given_;
};

}  // namespace

std::vector<device_properties> parse_devices(std::string_view text, int max_devices) {
  const std::string variable = kDevicesVariable;
  if (text.size() > kMaxDevicesText) {
    throw std::runtime_error(variable + " is " + std::to_string(text.size()) +
                             " bytes long; it may hold at most " + std::to_string(kMaxDevicesText));
  }
  devices_reader reader(max_devices);
  bool read = false;
  try {
    read = json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& e) {
    throw std::runtime_error(variable + " is not valid JSON: " + devices_reader::library_words(e));
  } catch (const std::exception& e) {
    throw std::runtime_error(variable + " could not be read: " + e.what());
  }
  if (!read) {
    throw std::runtime_error(reader.error.empty() ? variable + " could not be read" : reader.error);
  }
  return std::move(reader.records);
}

}  // namespace xpu
