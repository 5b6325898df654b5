/*
 * Writes nlohmann JSON values as compact text, with no spaces, onto the end of a string.
 * append_json_value picks a writer by the value's type and recurses through the array and object
 * helpers, which put a comma only between elements, so an empty container comes out as "[]" or
 * "{}". Names and strings go through append_json_string, and finite doubles keep a fraction or an
 * exponent.
 */
#include "base/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace pavix {
namespace {

void append_json_array(std::string& out, const nlohmann::json& value) {
  out += '[';
  bool first = true;
  for (const auto& element : value) {
    if (!first) out += ',';
    first = false;
    append_json_value(out, element);
  }
  out += ']';
}

void append_json_object(std::string& out, const nlohmann::json& value) {
  out += '{';
  bool first = true;
  for (const auto& [name, member] : value.items()) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_value(out, member);
  }
  out += '}';
}

}  // namespace

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // With no 'e' the whole text is the mantissa: 0.5 stays "0.5", while 3.0 comes out as "3" and
  // gets ".0" below.
  auto exponent = text.find('e');
  std::string_view mantissa = text.substr(0, exponent);
  out += mantissa;
  if (exponent == std::string_view::npos) {
    if (mantissa.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes printf-style exponents ("e+07"); the short form is "e7".
  std::string_view digits = text.substr(exponent + 1);
  out += 'e';
  // 1e-07 gives mantissa "1" and digits "-07", written as "e-7"; the sign is kept, a '+' dropped,
  // and leading zeros stripped down to one digit.
  if (digits.front() == '-') out += '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Type::number_float: append_json_double(out, value.get<double>()); return;
    case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Type::array: append_json_array(out, value); return;
    case Type::object: append_json_object(out, value); return;
    default: out += "null"; return;  // null; binary and discarded never come from text
  }
}

}  // namespace pavix
