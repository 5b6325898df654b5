#include "base/unicode_text.hpp"

#include <cstddef>
#include <cstdint>

namespace pavix {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length a lead byte announces, 0 for a byte that cannot start a sequence.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the sequence of `length` bytes at `at`, or kInvalid when it is not
// the shortest, valid encoding of a scalar value.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  if (length == 0 || at + length > text.size()) return kInvalid;
  auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return kInvalid;
    value = (value << 6) | (byte & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10FFFF) return kInvalid;
  if (value >= 0xD800 && value <= 0xDFFF) return kInvalid;
  return value;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {  // most text: keep this loop tight
      ++at;
      continue;
    }
    auto length = sequence_length(static_cast<unsigned char>(bytes[at]));
    if (decode(bytes, at, length) == kInvalid) return false;
    at += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto length = sequence_length(static_cast<unsigned char>(text.front()));
    if (!is_white_space(decode(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    auto length = text.size() - start;
    if (sequence_length(static_cast<unsigned char>(text[start])) != length ||
        !is_white_space(decode(text, start, length))) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace pavix
