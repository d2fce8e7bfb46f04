// HOSTXPU_DEVICES: the variable's JSON, parsed and checked as the Python package hostxpu once did
// it (json.loads, then checks of the records), with the same messages: the JSON errors as
// Python's json module words and places them, the values in them as Python's repr shows them.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace xpu::detail {
namespace {

constexpr const char* kVariable = "HOSTXPU_DEVICES";

// A JSON value as Python's json module makes it.
struct json_value {
  enum class kind { null, boolean, integer, real, string, list, object };
  kind type = kind::null;
  bool boolean = false;
  std::string integer;  // the decimal digits of an int of any size, "-" first if negative
  double real = 0;
  std::u32string string;
  std::vector<json_value> items;     // a list's items; an object's values, one per key
  std::vector<std::u32string> keys;  // an object's keys, in the order they first appear
};

// The characters of `text` as Python decodes an environment variable: UTF-8, with each byte that
// is not part of a valid sequence taken as the lone surrogate U+DC00 + byte (surrogateescape).
std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t len = b0 < 0x80                  ? 1
                            : b0 >= 0xC2 && b0 <= 0xDF ? 2
                            : b0 >= 0xE0 && b0 <= 0xEF ? 3
                            : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                       : 0;
    char32_t c = len == 1 ? b0 : len == 2 ? b0 & 0x1Fu : len == 3 ? b0 & 0x0Fu : b0 & 0x07u;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      ok = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && len == 3) ok = c >= 0x800 && (c < 0xD800 || c > 0xDFFF);
    if (ok && len == 4) ok = c >= 0x10000 && c <= 0x10FFFF;
    if (ok) {
      out.push_back(c);
      i += len;
    } else {
      out.push_back(0xDC00 + b0);
      ++i;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A JSON error: what Python's JSONDecodeError says, and at which character.
struct json_error {
  const char* what;
  std::size_t pos;
};

// A recursive-descent parser that accepts what Python's json.loads accepts (NaN, Infinity and
// -Infinity too) and fails where and as it fails.
class parser {
 public:
  explicit parser(const std::u32string& s) : s_(s) {}

  json_value document() {
    if (!s_.empty() && s_[0] == 0xFEFF) {
      throw json_error{"Unexpected UTF-8 BOM (decode using utf-8-sig)", 0};
    }
    std::size_t i = skip(0);
    json_value v = value(i, 0);
    i = skip(i);
    if (i != s_.size()) throw json_error{"Extra data", i};
    return v;
  }

 private:
  // Deeper nesting fails (Python's parser stops at its recursion limit); a device record needs 2.
  static constexpr int kMaxDepth = 200;

  bool is(std::size_t i, char32_t c) const { return i < s_.size() && s_[i] == c; }
  bool digit(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }
  bool starts(std::size_t i, std::u32string_view word) const {
    return s_.compare(i, word.size(), word) == 0;
  }
  std::size_t skip(std::size_t i) const {
    while (is(i, ' ') || is(i, '\t') || is(i, '\n') || is(i, '\r')) ++i;
    return i;
  }

  // The value at i; i moves past it.
  json_value value(std::size_t& i, int depth) {
    if (i >= s_.size()) throw json_error{"Expecting value", i};
    json_value v;
    const char32_t c = s_[i];
    if (c == '"') {
      v.type = json_value::kind::string;
      v.string = string_at(i);
      return v;
    }
    if (c == '[' || c == '{') {
      if (depth == kMaxDepth) throw json_error{"Too deeply nested", i};
      return c == '[' ? list_at(i, depth + 1) : object_at(i, depth + 1);
    }
    struct named {
      std::u32string_view word;
      json_value::kind type;
      bool boolean;
      double real;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    static constexpr named names[] = {
        {U"null", json_value::kind::null, false, 0},
        {U"true", json_value::kind::boolean, true, 0},
        {U"false", json_value::kind::boolean, false, 0},
        {U"NaN", json_value::kind::real, false, std::numeric_limits<double>::quiet_NaN()},
        {U"Infinity", json_value::kind::real, false, inf},
        {U"-Infinity", json_value::kind::real, false, -inf},
    };
    for (const named& n : names) {
      if (!starts(i, n.word)) continue;
      v.type = n.type;
      v.boolean = n.boolean;
      v.real = n.real;
      i += n.word.size();
      return v;
    }
    number_at(i, v);
    return v;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? at i: an int without the last two parts.
  void number_at(std::size_t& i, json_value& v) const {
    std::size_t j = i;
    if (is(j, '-')) ++j;
    if (is(j, '0')) {
      ++j;
    } else if (digit(j)) {
      while (digit(j)) ++j;
    } else {
      throw json_error{"Expecting value", i};
    }
    bool real = false;
    if (is(j, '.') && digit(j + 1)) {
      real = true;
      j += 2;
      while (digit(j)) ++j;
    }
    if (is(j, 'e') || is(j, 'E')) {
      std::size_t k = j + 1;
      if (is(k, '-') || is(k, '+')) ++k;
      const std::size_t first = k;
      while (digit(k)) ++k;
      if (k > first) {
        real = true;
        j = k;
      }
    }
    std::string text;
    for (std::size_t k = i; k < j; ++k) text += static_cast<char>(s_[k]);
    i = j;
    if (!real) {
      v.type = json_value::kind::integer;
      v.integer = text == "-0" ? "0" : text;
      return;
    }
    v.type = json_value::kind::real;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v.real);
    if (ec == std::errc::result_out_of_range) {
      // Python's float gives infinity past the largest double and zero below the smallest: the
      // power of ten of the leading nonzero digit, plus the exponent, tells which.
      const std::size_t e = text.find_first_of("eE");
      const std::string mantissa = text.substr(0, e);
      const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
      const std::size_t lead = mantissa.find_first_of("123456789");
      const long long power =
          static_cast<long long>(point) - static_cast<long long>(lead) - (lead < point ? 1 : 0);
      const long long exponent =
          e == std::string::npos ? 0 : std::strtoll(text.c_str() + e + 1, nullptr, 10);
      const double magnitude = exponent > -power ? std::numeric_limits<double>::infinity() : 0.0;
      v.real = text[0] == '-' ? -magnitude : magnitude;
    }
  }

  int hex4(std::size_t at, std::size_t error_pos) const {
    int c = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char32_t d = s_[k];
      c <<= 4;
      if (d >= '0' && d <= '9') {
        c |= static_cast<int>(d - '0');
      } else if (d >= 'a' && d <= 'f') {
        c |= static_cast<int>(d - 'a' + 10);
      } else if (d >= 'A' && d <= 'F') {
        c |= static_cast<int>(d - 'A' + 10);
      } else {
        throw json_error{"Invalid \\uXXXX escape", error_pos};
      }
    }
    return c;
  }

  // The string whose opening quote is at i; i moves past its closing quote. A \u escape of a
  // high surrogate followed by one of a low surrogate is one character; other surrogates stay.
  std::u32string string_at(std::size_t& i) const {
    const std::size_t begin = i + 1;
    std::u32string out;
    std::size_t end = begin;
    for (;;) {
      std::size_t next = end;
      while (next < s_.size() && s_[next] != '"' && s_[next] != '\\') {
        if (s_[next] <= 0x1F) throw json_error{"Invalid control character at", next};
        ++next;
      }
      if (next == s_.size()) throw json_error{"Unterminated string starting at", begin - 1};
      out.append(s_, end, next - end);
      if (s_[next] == '"') {
        i = next + 1;
        return out;
      }
      ++next;  // past the backslash
      if (next == s_.size()) throw json_error{"Unterminated string starting at", begin - 1};
      char32_t c = s_[next];
      if (c != 'u') {
        end = next + 1;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          default:
            throw json_error{"Invalid \\escape", next - 1};
        }
        out.push_back(c);
        continue;
      }
      end = next + 5;
      if (end >= s_.size()) throw json_error{"Invalid \\uXXXX escape", next};
      c = static_cast<char32_t>(hex4(next + 1, next));
      if (c >= 0xD800 && c <= 0xDBFF && end + 6 < s_.size() && s_[end] == '\\' &&
          s_[end + 1] == 'u') {
        const auto low = static_cast<char32_t>(hex4(end + 2, end + 1));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          end += 6;
        }
      }
      out.push_back(c);
    }
  }

  json_value list_at(std::size_t& i, int depth) {
    json_value v;
    v.type = json_value::kind::list;
    std::size_t j = skip(i + 1);
    if (!is(j, ']')) {
      for (;;) {
        v.items.push_back(value(j, depth));
        j = skip(j);
        if (is(j, ']')) break;
        if (!is(j, ',')) throw json_error{"Expecting ',' delimiter", j};
        j = skip(j + 1);
      }
    }
    i = j + 1;
    return v;
  }

  // An object; a key given twice keeps its first place and takes its last value.
  json_value object_at(std::size_t& i, int depth) {
    json_value v;
    v.type = json_value::kind::object;
    std::size_t j = skip(i + 1);
    if (!is(j, '}')) {
      for (;;) {
        if (!is(j, '"')) {
          throw json_error{"Expecting property name enclosed in double quotes", j};
        }
        std::u32string key = string_at(j);
        j = skip(j);
        if (!is(j, ':')) throw json_error{"Expecting ':' delimiter", j};
        j = skip(j + 1);
        json_value item = value(j, depth);
        const auto at = std::find(v.keys.begin(), v.keys.end(), key);
        if (at == v.keys.end()) {
          v.keys.push_back(std::move(key));
          v.items.push_back(std::move(item));
        } else {
          v.items[static_cast<std::size_t>(at - v.keys.begin())] = std::move(item);
        }
        j = skip(j);
        if (is(j, '}')) break;
        if (!is(j, ',')) throw json_error{"Expecting ',' delimiter", j};
        j = skip(j + 1);
      }
    }
    i = j + 1;
    return v;
  }

  const std::u32string& s_;
};

// The message of a JSONDecodeError: "what: line L column C (char P)".
std::string json_message(const json_error& e, const std::u32string& s) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < e.pos; ++k) {
    if (s[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return std::string(e.what) + ": line " + std::to_string(line) + " column " +
         std::to_string(e.pos - line_start + 1) + " (char " + std::to_string(e.pos) + ")";
}

// Whether Python prints a character above U+007E as it is in a repr. Python escapes every
// character it does not count as printable; this knows the ones a device name may plausibly
// hold (controls, spaces other than U+0020, separators, format characters, surrogates, private
// use, noncharacters), not every unassigned code point.
bool printable(char32_t c) {
  if (c <= 0xA0 || c == 0xAD) return false;
  if (is_surrogate(c)) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  return true;
}

void append_hex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

// Python's repr of a str.
void append_repr(std::string& out, const std::u32string& s) {
  const bool single = s.find(U'\'') != std::u32string::npos;
  const bool dbl = s.find(U'"') != std::u32string::npos;
  const char quote = single && !dbl ? '"' : '\'';
  out += quote;
  for (const char32_t c : s) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x7F || printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      append_hex(out, "\\x", c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  }
  out += quote;
}

// Python's repr of a float: the shortest digits that read back as the same double, in fixed
// notation for powers of ten from -5 to 15 (with ".0" for a whole number), else as 1.5e+16.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string sci(buf, result.ptr);
  std::string out;
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = 0; k < e; ++k) {
    if (sci[k] == '-') {
      out += '-';
    } else if (sci[k] != '.') {
      digits += sci[k];
    }
  }
  const int exponent = std::atoi(sci.c_str() + e + 1);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (n > 1) out.append(".").append(digits, 1);
    const std::string power = std::to_string(std::abs(exponent));
    out.append(exponent < 0 ? "e-" : "e+").append(power.size() < 2 ? "0" : "").append(power);
  } else if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0').append(".0");
  } else {
    const auto whole = static_cast<std::size_t>(point);
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
  return out;
}

// Python's repr of the value json.loads makes of `v`.
void append_repr(std::string& out, const json_value& v) {
  switch (v.type) {
    case json_value::kind::null:
      out += "None";
      return;
    case json_value::kind::boolean:
      out += v.boolean ? "True" : "False";
      return;
    case json_value::kind::integer:
      out += v.integer;
      return;
    case json_value::kind::real:
      out += float_repr(v.real);
      return;
    case json_value::kind::string:
      append_repr(out, v.string);
      return;
    case json_value::kind::list:
      out += '[';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k > 0) out += ", ";
        append_repr(out, v.items[k]);
      }
      out += ']';
      return;
    case json_value::kind::object:
      out += '{';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k > 0) out += ", ";
        append_repr(out, v.keys[k]);
        out += ": ";
        append_repr(out, v.items[k]);
      }
      out += '}';
      return;
  }
}

template <typename T>
std::string repr(const T& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

// The value of key `name` of an object, or null when it is absent or JSON null (which keeps the
// property's default).
const json_value* member(const json_value& record, std::u32string_view name) {
  for (std::size_t k = 0; k < record.keys.size(); ++k) {
    if (record.keys[k] == name) {
      return record.items[k].type == json_value::kind::null ? nullptr : &record.items[k];
    }
  }
  return nullptr;
}

// The value of a JSON int if it lies in [lo, hi] (an int of any size).
bool int_in(const json_value& v, long long lo, long long hi, uint32_t* out) {
  // Twelve characters hold every value of the ranges asked for, and no value beyond +-10^11.
  if (v.integer.size() > 12) return false;
  const long long x = std::atoll(v.integer.c_str());
  if (x < lo || x > hi) return false;
  *out = static_cast<uint32_t>(x);
  return true;
}

// A property that is set must be a JSON int (not true or false) in [lo, hi].
void check_int(const json_value* v, const char* key, long long lo, long long hi, const char* range,
               const std::string& prefix, uint32_t* out) {
  if (v == nullptr) return;
  if (v->type != json_value::kind::integer) {
    throw std::runtime_error(prefix + key + " must be an int, got " + repr(*v));
  }
  if (!int_in(*v, lo, hi, out)) {
    throw std::runtime_error(prefix + key + " must be " + range + ", got " + v->integer);
  }
}

}  // namespace

std::vector<device_record> parse_devices(std::string_view text, int max_devices) {
  const std::string variable = kVariable;
  const std::u32string chars = decode(text);
  json_value list;
  try {
    list = parser(chars).document();
  } catch (const json_error& e) {
    throw std::runtime_error(variable + " is not valid JSON: " + json_message(e, chars));
  }
  if (list.type != json_value::kind::list || list.items.empty() ||
      list.items.size() > static_cast<std::size_t>(max_devices)) {
    throw std::runtime_error(variable + " must be a JSON list of 1 to " +
                             std::to_string(max_devices) + " device records");
  }
  // First the shape of every record, then the values of each.
  static constexpr std::u32string_view keys[] = {U"name", U"eu_simd_width", U"device_id"};
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const json_value& r = list.items[i];
    const std::string index = variable + "[" + std::to_string(i) + "]";
    if (r.type != json_value::kind::object) {
      throw std::runtime_error(index + " must be a JSON object, got " + repr(r));
    }
    std::vector<std::u32string> unknown;
    for (const std::u32string& key : r.keys) {
      if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) {
        unknown.push_back(key);
      }
    }
    if (!unknown.empty()) {
      std::sort(unknown.begin(), unknown.end());
      std::string names = "[";
      for (std::size_t k = 0; k < unknown.size(); ++k) {
        if (k > 0) names += ", ";
        append_repr(names, unknown[k]);
      }
      throw std::runtime_error(index + ": unknown keys " + names + "]");
    }
  }
  std::vector<device_record> records(list.items.size());
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const json_value& r = list.items[i];
    const std::string prefix = variable + "[" + std::to_string(i) + "]: ";
    const json_value* name = member(r, U"name");
    if (name != nullptr && name->type != json_value::kind::string) {
      throw std::runtime_error(prefix + "name must be a str, got " + repr(*name));
    }
    check_int(member(r, U"eu_simd_width"), "eu_simd_width", 1, 0xFFFFFFFFll,
              "a positive 32-bit value", prefix, &records[i].eu_simd_width);
    check_int(member(r, U"device_id"), "device_id", 0, 0xFFFFFFFFll, "in 0..0xFFFFFFFF", prefix,
              &records[i].device_id);
    if (name != nullptr) {
      if (std::any_of(name->string.begin(), name->string.end(), is_surrogate)) {
        throw std::runtime_error(prefix + "name must be encodable in UTF-8, got " +
                                 repr(name->string));
      }
      records[i].name.clear();
      for (const char32_t c : name->string) append_utf8(records[i].name, c);
    }
  }
  return records;
}

}  // namespace xpu::detail
