#include "base/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pavix {
namespace {

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Whether any of eight bytes needs an escape, tested on all of them at once:
// an HTTP body of megabytes is mostly plain text, and testing it a byte at a
// time took longer than everything else in building its reply.
bool any_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Nonzero when a byte of `w` is below `limit` (limit <= 0x80).
  auto any_below = [](std::uint64_t w, std::uint64_t limit) {
    return (w - kOnes * limit) & ~w & kHighs;
  };
  return any_below(word, 0x20) | any_below(word ^ (kOnes * '"'), 1) |
         any_below(word ^ (kOnes * '\\'), 1);
}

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

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.size();
    if (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if (!any_needs_escape(word)) {
        at += 8;
        continue;
      }
      end = at + 8;
    }
    for (; at < end; ++at) {
      auto byte = static_cast<unsigned char>(text[at]);
      if (!needs_escape(byte)) continue;
      out.append(text.substr(plain, at - plain));
      append_escape(out, byte);
      plain = at + 1;
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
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
