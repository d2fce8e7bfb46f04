// The rules of a device's properties and the reading of HOSTXPU_DEVICES: a table of values and
// what each gives, the devices or the refusal's message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "xpu/control.h"
#include "xpu/device_settings.h"

namespace {

using xpu::device_properties;

const device_properties kDefault{"Intel(R) Arc(TM) A770 Graphics", 8, 0x56A0};

device_properties with(std::string name, uint32_t width, uint32_t id) {
  return {std::move(name), width, id};
}

// What parse_devices(text, 16) gives: the devices, or the message it throws.
std::variant<std::vector<device_properties>, std::string> read(const std::string& text) {
  try {
    return xpu::parse_devices(text, 16);
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
}

// The message of the refusal of `text`, or "accepted".
std::string refusal(const std::string& text) {
  const auto got = read(text);
  return std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : "accepted";
}

std::string shown(const std::vector<device_properties>& devices) {
  std::string out;
  for (const device_properties& d : devices) {
    out += "[" + d.name + ", " + std::to_string(d.eu_simd_width) + ", " +
           std::to_string(d.device_id) + "] ";
  }
  return out;
}

std::string repeat(const std::string& part, std::size_t times, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += (i ? separator : "") + part;
  return out;
}

const std::string kList = "HOSTXPU_DEVICES must be a JSON list of 1 to 16 device records, got ";
const std::string kJson = "HOSTXPU_DEVICES is not valid JSON: ";

TEST(DevicesSetting, AcceptedValues) {
  struct row {
    std::string text;
    std::vector<device_properties> want;
  };
  const std::string name64k(65000, 'x');
  const row rows[] = {
      {"[{}]", {kDefault}},
      {" \n[ {} ,\t{} ]\r\n", {kDefault, kDefault}},
      // A UTF-8 byte order mark before the text is skipped.
      {"\xEF\xBB\xBF[{}]", {kDefault}},
      {R"([{"name": "Intel(R) UHD Graphics 770", "eu_simd_width": 16, "device_id": 18048}])",
       {with("Intel(R) UHD Graphics 770", 16, 18048)}},
      // null keeps a default; keys in any order; the ends of the ranges.
      {R"([{"name": null, "eu_simd_width": null, "device_id": 0}, {"device_id": 4294967295,
          "eu_simd_width": 4294967295}, {"eu_simd_width": 1}])",
       {with(kDefault.name, 8, 0), with(kDefault.name, 0xFFFFFFFF, 0xFFFFFFFF),
        with(kDefault.name, 1, 0x56A0)}},
      {R"([{"device_id": -0}])", {with(kDefault.name, 8, 0)}},
      // Escapes, a surrogate pair and characters beyond ASCII, as UTF-8.
      {R"([{"name": "\ud83d\ude00 \u00e9\/\t\"\\ é"}])",
       {with("\xF0\x9F\x98\x80 \xC3\xA9/\t\"\\ \xC3\xA9", 8, 0x56A0)}},
      {"[" + repeat("{}", 16, ",") + "]", std::vector<device_properties>(16, kDefault)},
      {R"([{"name": ")" + name64k + R"("}])", {with(name64k, 8, 0x56A0)}},
  };
  for (const row& r : rows) {
    const auto got = read(r.text);
    ASSERT_TRUE(std::holds_alternative<std::vector<device_properties>>(got))
        << r.text.substr(0, 80) << ": " << std::get<std::string>(got);
    EXPECT_EQ(shown(std::get<0>(got)), shown(r.want)) << r.text.substr(0, 80);
  }
}

TEST(DevicesSetting, RefusedValues) {
  struct row {
    std::string text;
    std::string message;
    bool prefix = false;  // the message starts with `message` (the rest is the library's words)
  };
  const std::string more = kList + "a list of more than 16";
  const row rows[] = {
      // Syntax, in the library's words, with the place.
      {"[", kJson + "parse error at line 1, column 2: syntax error while parsing value", true},
      {"[{},]", kJson + "parse error at line 1, column 5: syntax error while parsing value", true},
      {"[{} {}]", kJson + "parse error at line 1, column 5: syntax error while parsing array",
       true},
      {"[{}]x", kJson + "parse error at line 1, column 5: syntax error while parsing value", true},
      {"[{name: 1}]",
       kJson + "parse error at line 1, column 4: syntax error while parsing object key", true},
      {"[{\"name\" 1}]",
       kJson + "parse error at line 1, column 10: syntax error while parsing "
               "object separator",
       true},
      {"[{},\n {\"name\": \"a\tb\"}]",
       kJson + "parse error at line 2, column 13: syntax error while parsing value - invalid "
               "string: control character U+0009 (HT) must be escaped",
       true},
      {R"([{"name": "\q"}])",
       kJson + "parse error at line 1, column 13: syntax error while "
               "parsing value - invalid string: forbidden character after backslash",
       true},
      {R"([{"name": "\ud800"}])",
       kJson + "parse error at line 1, column 18: syntax error while "
               "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
               "U+DC00..U+DFFF",
       true},
      // Read up to the fault: the 0 is taken, the 1 after it is not JSON.
      {R"([{"device_id": 01}])",
       kJson + "parse error at line 1, column 17: syntax error while parsing object", true},
      {"[NaN]", kJson + "parse error at line 1, column 2: syntax error while parsing value", true},
      // An unterminated string of 60,000 characters: the library's words quote the text it
      // read, cut after 80 characters.
      {R"([{"name": ")" + std::string(60'000, 'n'),
       kJson +
           "parse error at line 1, column 60012: syntax error while parsing value - invalid "
           "string: missing closing quote; last read: '\"" +
           std::string(79, 'n') + "...'"},
      // A byte that is not UTF-8, inside a string and outside: the library's words quote it,
      // replaced by U+FFFD, so that the message is UTF-8.
      {"[\xFF]",
       kJson + "parse error at line 1, column 2: syntax error while parsing value - "
               "invalid literal; last read: '[\xEF\xBF\xBD'",
       true},
      {"[{\"name\": \"\xC3\x28\"}]",
       kJson + "parse error at line 1, column 13: syntax error "
               "while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
               "'\"\xEF\xBF\xBD('",
       true},
      {"", kJson + "parse error at line 1, column 1: syntax error while parsing value", true},
      // The list.
      {"{}", kList + "an object"},
      {"7", kList + "7"},
      {"\"[{}]\"", kList + "\"[{}]\""},
      {"null", kList + "null"},
      {"[]", kList + "an empty list"},
      {"[" + repeat("{}", 17, ",") + "]", more},
      // Refused at the 17th item, whatever follows it or its kind.
      {"[" + repeat("{}", 16, ",") + ", 0 ... not read", more},
      // A list of 5,000 zeros: refused at its first item, the rest not read.
      {"[" + repeat("0", 5'000, ",") + "]", "HOSTXPU_DEVICES[0] must be a JSON object, got 0"},
      // The records.
      {"[{}, 5]", "HOSTXPU_DEVICES[1] must be a JSON object, got 5"},
      {"[{}, {}, []]", "HOSTXPU_DEVICES[2] must be a JSON object, got a list"},
      {"[null]", "HOSTXPU_DEVICES[0] must be a JSON object, got null"},
      {R"([{}, {"colour": "blue"}])",
       "HOSTXPU_DEVICES[1]: unknown key \"colour\"; a record's "
       "keys are name, eu_simd_width and device_id"},
      {R"([{"Name": "x"}])",
       "HOSTXPU_DEVICES[0]: unknown key \"Name\"; a record's keys are "
       "name, eu_simd_width and device_id"},
      {R"([{"name": "x", "name": "y"}])", "HOSTXPU_DEVICES[0]: key \"name\" is given twice"},
      {R"([{"device_id": null, "device_id": 3}])",
       "HOSTXPU_DEVICES[0]: key \"device_id\" is given twice"},
      // The properties: types, then ranges.
      {R"([{"name": 5}])", "HOSTXPU_DEVICES[0]: name must be a string, got 5"},
      {R"([{"name": ["a"]}])", "HOSTXPU_DEVICES[0]: name must be a string, got a list"},
      {R"([{"name": {"a": 1}}])", "HOSTXPU_DEVICES[0]: name must be a string, got an object"},
      {R"([{"eu_simd_width": true}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got true"},
      {R"([{"eu_simd_width": 8.0}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got 8.0"},
      {R"([{"eu_simd_width": 1e1}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got 1e1"},
      {R"([{"device_id": "7"}])", "HOSTXPU_DEVICES[0]: device_id must be an integer, got \"7\""},
      {R"([{}, {"eu_simd_width": 0}])",
       "HOSTXPU_DEVICES[1]: eu_simd_width must be a positive 32-bit value, got 0"},
      {R"([{"eu_simd_width": 4294967296}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be a positive 32-bit value, got 4294967296"},
      {R"([{"device_id": -1}])", "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got -1"},
      {R"([{"device_id": 18446744073709551615}])",
       "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got 18446744073709551615"},
      {R"([{"device_id": -99999999999999999999999}])",
       "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got -99999999999999999999999"},
      // Numbers beyond a double, which the library does not hold: the fault of their place, as
      // of any number beyond 64 bits; the digits quoted up to 80 characters.
      {R"([{"device_id": 1e400}])", "HOSTXPU_DEVICES[0]: device_id must be an integer, got 1e400"},
      {R"([{"eu_simd_width": -1.5e400}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got -1.5e400"},
      {R"([{"device_id": )" + std::string(300, '7') + "}]",
       "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got " + std::string(80, '7') +
           "..."},
      {R"([{"device_id": -)" + std::string(400, '7') + "}]",
       "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got -" + std::string(79, '7') +
           "..."},
      {R"([{"device_id": 1.)" + std::string(400, '0') + "1e400}]",
       "HOSTXPU_DEVICES[0]: device_id must be an integer, got 1." + std::string(78, '0') + "..."},
      {R"([{"name": 1e400}])", "HOSTXPU_DEVICES[0]: name must be a string, got 1e400"},
      {"[{}, 1e400]", "HOSTXPU_DEVICES[1] must be a JSON object, got 1e400"},
      {std::string(60'000, '9'), kList + std::string(80, '9') + "..."},
      // Long values and keys, quoted up to 80 characters (UTF-8 characters, never cut inside
      // one).
      {R"([{"device_id": ")" + std::string(60'000, 'x') + R"("}])",
       "HOSTXPU_DEVICES[0]: device_id must be an integer, got \"" + std::string(79, 'x') + "..."},
      {R"([{"eu_simd_width": ")" + repeat("\xC3\xA9", 100, "") + R"("}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got \"" + repeat("\xC3\xA9", 79, "") +
           "..."},
      {R"([{"eu_simd_width": ")" + std::string(78, 'x') + R"("}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got \"" + std::string(78, 'x') +
           "\""},
      {R"([{"eu_simd_width": ")" + std::string(79, 'x') + R"("}])",
       "HOSTXPU_DEVICES[0]: eu_simd_width must be an integer, got \"" + std::string(79, 'x') +
           "..."},
      // The cut falls between two characters or escapes, never inside an escape: `\"` and
      // `\u0001` of a value as JSON writes it, `<U+0001>` of the library's last token.
      {R"([{"device_id": ")" + std::string(78, 'x') + R"(\"x"}])",
       "HOSTXPU_DEVICES[0]: device_id must be an integer, got \"" + std::string(78, 'x') + "..."},
      {R"([{"device_id": ")" + std::string(76, 'x') + R"(\u0001x"}])",
       "HOSTXPU_DEVICES[0]: device_id must be an integer, got \"" + std::string(76, 'x') + "..."},
      {R"([{"device_id": ")" + std::string(73, 'x') + R"(\u0001"}])",
       "HOSTXPU_DEVICES[0]: device_id must be an integer, got \"" + std::string(73, 'x') +
           "\\u0001..."},
      {R"([{"name": ")" + std::string(75, 'n') + "\x01\"}]",
       kJson +
           "parse error at line 1, column 87: syntax error while parsing value - invalid "
           "string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
           std::string(75, 'n') + "...'"},
      {R"([{}, ")" + std::string(5'000, 'x') + R"("])",
       "HOSTXPU_DEVICES[1] must be a JSON object, got \"" + std::string(79, 'x') + "..."},
      {R"([{")" + std::string(5'000, 'k') + R"(": 1}])",
       "HOSTXPU_DEVICES[0]: unknown key \"" + std::string(79, 'k') +
           "...; a record's keys are name, eu_simd_width and device_id"},
      // The first fault is the one reported, and the reading stops there: what follows it is
      // not read, even where it is not JSON.
      {R"([{"name": 5, "eu_simd_width": 0}] not read)",
       "HOSTXPU_DEVICES[0]: name must be a string, got 5"},
      // Nesting: refused at the first list or object inside a record's place, however deep the
      // text goes.
      {std::string(60'000, '['), "HOSTXPU_DEVICES[0] must be a JSON object, got a list"},
      {R"([{"name": )" + std::string(60'000, '['),
       "HOSTXPU_DEVICES[0]: name must be a string, got a list"},
  };
  for (const row& r : rows) {
    const auto got = read(r.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got))
        << r.text.substr(0, 80) << " gave " << shown(std::get<0>(got));
    const std::string& message = std::get<std::string>(got);
    if (r.prefix) {
      EXPECT_EQ(message.substr(0, r.message.size()), r.message) << r.text.substr(0, 80);
    } else {
      EXPECT_EQ(message, r.message) << r.text.substr(0, 80);
    }
  }
}

// The size of the text is refused before it is read: the longest value allowed is read, one
// byte more is refused, whatever it holds.
TEST(DevicesSetting, SizeBoundedBeforeReading) {
  const std::size_t limit = xpu::kMaxDevicesText;
  const std::string head = R"([{"name": ")";
  const std::string tail = R"("}])";
  const std::string longest = head + std::string(limit - head.size() - tail.size(), 'n') + tail;
  const auto got = read(longest);
  ASSERT_TRUE(std::holds_alternative<std::vector<device_properties>>(got))
      << std::get<std::string>(got);
  EXPECT_EQ(std::get<0>(got).at(0).name.size(), limit - head.size() - tail.size());
  const std::string too_long = "HOSTXPU_DEVICES is " + std::to_string(limit + 1) +
                               " bytes long; it may hold at most " + std::to_string(limit);
  EXPECT_EQ(refusal(longest + " "), too_long);
  // 10 MB of zeros: refused by its size, not by its first item.
  const std::string zeros = "[" + repeat("0", 5'000'000, ",") + "]";
  EXPECT_EQ(refusal(zeros),
            "HOSTXPU_DEVICES is 10000001 bytes long; it may hold at most " + std::to_string(limit));
}

// The rules themselves, with values as a caller other than the JSON reader gives them: the kind
// of each fault (type or value) and its message, and a value of kind none that changes nothing.
TEST(DeviceRules, TypesRangesAndFaults) {
  using kind = xpu::property_value::kind;
  auto value = [](kind k, int64_t integer, const std::string& shown, bool in_64_bits = true) {
    xpu::property_value v;
    v.type = k;
    v.integer = integer;
    v.in_64_bits = in_64_bits;
    v.text = k == kind::string ? shown : "";
    v.shown = shown;
    return v;
  };
  xpu::property_value lone_surrogate = value(kind::string, 0, "'\\ud800'");
  lone_surrogate.utf8 = false;
  xpu::property_value long_surrogate =
      value(kind::string, 0, "'" + std::string(75, 'n') + "\\ud800'");
  long_surrogate.utf8 = false;
  struct row {
    const char* key;
    xpu::property_value v;
    std::string fault;  // "" when accepted
    bool type_fault = false;
    device_properties want = kDefault;  // when accepted
  };
  const row rows[] = {
      {"name", value(kind::string, 0, "B"), "", false, with("B", 8, 0x56A0)},
      {"name", value(kind::none, 0, "None"), ""},
      {"name", value(kind::integer, 5, "5"), "name must be a string, got 5", true},
      {"name", lone_surrogate, "name must be encodable in UTF-8, got '\\ud800'"},
      {"eu_simd_width", value(kind::integer, 16, "16"), "", false, with(kDefault.name, 16, 0x56A0)},
      {"eu_simd_width", value(kind::other, 0, "True"), "eu_simd_width must be an integer, got True",
       true},
      {"eu_simd_width", value(kind::string, 0, "'8'"), "eu_simd_width must be an integer, got '8'",
       true},
      {"eu_simd_width", value(kind::integer, 0, "0"),
       "eu_simd_width must be a positive 32-bit value, got 0"},
      {"eu_simd_width", value(kind::integer, -8, "-8"),
       "eu_simd_width must be a positive 32-bit value, got -8"},
      {"device_id", value(kind::integer, 0xFFFFFFFF, "4294967295"), "", false,
       with(kDefault.name, 8, 0xFFFFFFFF)},
      {"device_id", value(kind::integer, 0x100000000, "4294967296"),
       "device_id must be in 0..0xFFFFFFFF, got 4294967296"},
      {"device_id", value(kind::integer, 0, "2**70", false),
       "device_id must be in 0..0xFFFFFFFF, got 2**70"},
      // A value shown by more than 80 characters: the first 80 and an ellipsis.
      {"device_id", value(kind::integer, 0, std::string(500, '8'), false),
       "device_id must be in 0..0xFFFFFFFF, got " + std::string(80, '8') + "..."},
      {"eu_simd_width", value(kind::string, 0, "'" + std::string(500, '8') + "'"),
       "eu_simd_width must be an integer, got '" + std::string(79, '8') + "...", true},
      {"name", value(kind::other, 0, "b'" + std::string(500, 'B') + "'"),
       "name must be a string, got b'" + std::string(78, 'B') + "...", true},
      // Python's escapes are not cut either: `\x01`, `\ud800`.
      {"eu_simd_width", value(kind::string, 0, "'" + std::string(78, '8') + "\\x01'"),
       "eu_simd_width must be an integer, got '" + std::string(78, '8') + "...", true},
      {"name", long_surrogate,
       "name must be encodable in UTF-8, got '" + std::string(75, 'n') + "..."},
  };
  for (const row& r : rows) {
    const int at = xpu::property_index(r.key);
    ASSERT_GE(at, 0) << r.key;
    device_properties props = kDefault;
    try {
      xpu::set_property(props, xpu::kPropertyRules[at], r.v);
      EXPECT_EQ(r.fault, "") << r.key << " " << r.v.shown;
      EXPECT_EQ(shown({props}), shown({r.want})) << r.key << " " << r.v.shown;
    } catch (const xpu::property_error& e) {
      EXPECT_EQ(e.what(), r.fault) << r.key << " " << r.v.shown;
      EXPECT_EQ(e.type_fault(), r.type_fault) << r.key << " " << r.v.shown;
      EXPECT_EQ(shown({props}), shown({kDefault})) << "changed by a refused value";
    }
  }
  EXPECT_EQ(xpu::property_index("colour"), -1);
}

// The setter of the control API keeps the same rules: a width of 0 is refused with the rule's
// message and the device keeps its properties.
TEST(DeviceRules, ControlSetterChecksTheRules) {
  const device_properties before = xpu::control::get_device_properties(1);
  try {
    xpu::control::set_device_properties(1, "X", 0, 7);
    ADD_FAILURE() << "a width of 0 was taken";
  } catch (const xpu::property_error& e) {
    EXPECT_EQ(std::string(e.what()), "eu_simd_width must be a positive 32-bit value, got 0");
    EXPECT_FALSE(e.type_fault());
  }
  EXPECT_EQ(shown({xpu::control::get_device_properties(1)}), shown({before}));
  xpu::control::set_device_properties(1, "X", 1, 0xFFFFFFFF);
  EXPECT_EQ(shown({xpu::control::get_device_properties(1)}), shown({with("X", 1, 0xFFFFFFFF)}));
  xpu::control::set_device_properties(1, before.name, before.eu_simd_width, before.device_id);
}

}  // namespace
