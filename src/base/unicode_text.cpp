#include "base/unicode_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting with lead at p[0], or the length of
// its maximal invalid prefix (at least 1) with valid = false.
std::size_t measure_sequence(const unsigned char* p, std::size_t available, bool& valid) {
  const unsigned char lead = p[0];
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  std::size_t taken = 1;
  for (; taken <= need; ++taken) {
    if (taken >= available || p[taken] < low || p[taken] > high) {
      valid = false;
      return taken;
    }
    low = 0x80;
    high = 0xBF;
  }
  valid = true;
  return taken;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Most text is ASCII: eight bytes at a time while it is.
    if (bytes.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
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

std::string decode_utf8_lossy(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    std::size_t run = i;
    while (run < size && p[run] < 0x80) ++run;
    out.append(data + i, run - i);
    i = run;
    if (i == size) break;
    bool valid = false;
    std::size_t length = measure_sequence(p + i, size - i, valid);
    if (valid) {
      out.append(data + i, length);
    } else {
      out += kReplacement;
    }
    i += length;
  }
  return out;
}

std::string into_utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return decode_utf8_lossy(bytes.data(), bytes.size());
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back over continuation bytes to the start of the sequence that was cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace pavix

namespace pavix {

std::size_t utf8_incomplete_tail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t at = size - back;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (is_continuation(lead)) continue;
    const std::size_t length = sequence_length(lead);
    if (length <= back) return 0;
    // The second byte's range rules out overlong forms, surrogates and
    // values above U+10FFFF before the sequence is complete.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (std::size_t i = at + 1; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte < low || byte > high) return 0;
      low = 0x80;
      high = 0xBF;
    }
    return back;
  }
  return 0;
}

}  // namespace pavix
