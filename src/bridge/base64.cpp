#include "bridge/base64.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace pavix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12-bit value: half the look-ups of one symbol at
// a time, which is most of the cost of encoding an HTTP body of megabytes.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 0x3f];
  }
  return table;
}
constexpr auto kPairs = make_pair_table();

// Symbol value for every byte; kInvalid for bytes outside the alphabet ("="
// included: padding is dealt with before the symbols are decoded).
constexpr std::uint8_t kInvalid = 0x80;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::uint8_t symbol_value(char c) { return kDecode[static_cast<unsigned char>(c)]; }

Failure invalid_symbol(std::string_view text, std::size_t pos, const char* what) {
  return fail(std::string(what) + std::to_string(static_cast<unsigned char>(text[pos])) + ", offset " +
          std::to_string(pos) + ".");
}

// Offset of the first byte in text[0, end) that is not an alphabet symbol.
std::size_t first_invalid(std::string_view text, std::size_t end) {
  std::size_t pos = 0;
  while (pos < end && symbol_value(text[pos]) != kInvalid) ++pos;
  return pos;
}

// Faults of form, in the documented order, for a text whose data symbols
// (everything before the trailing run of "=") are all in the alphabet.
std::optional<Failure> check_form(std::string_view text, std::size_t data_len) {
  const std::size_t padding = text.size() - data_len;
  const std::size_t tail = data_len % 4;
  if (text.size() % 4 != 0) {
    if (tail == 1) return fail("Invalid input length: " + std::to_string(text.size()));
    return fail("Invalid padding");
  }
  if (tail == 1 || padding != (4 - tail) % 4) return fail("Invalid padding");
  if (tail != 0) {
    const std::uint8_t unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((symbol_value(text[data_len - 1]) & unused_mask) != 0) {
      return invalid_symbol(text, data_len - 1, "Invalid last symbol ");
    }
  }
  return std::nullopt;
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  const std::uint8_t* in = bytes.data();
  char* dst = out.data() + start;
  std::size_t left = bytes.size();
  for (; left >= 3; left -= 3, in += 3, dst += 4) {
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(dst, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(dst + 2, &kPairs[2 * (group & 0xfff)], 2);
  }
  if (left > 0) {
    const std::uint32_t group =
        (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
    dst[0] = kAlphabet[group >> 18];
    dst[1] = kAlphabet[(group >> 12) & 0x3f];
    if (left == 2) dst[2] = kAlphabet[(group >> 6) & 0x3f];
  }
}

void append_base64(std::string& out, std::string_view bytes) {
  append_base64(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;

  // Decode whole groups first; a group holding a foreign byte stops the fast
  // path and the scan below names the first such byte.
  std::vector<std::uint8_t> out;
  out.resize(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : 2));
  std::uint8_t* dst = out.data();
  const char* src = text.data();
  std::size_t pos = 0;
  for (; pos + 4 <= data_len; pos += 4, src += 4, dst += 3) {
    const std::uint8_t a = symbol_value(src[0]), b = symbol_value(src[1]);
    const std::uint8_t c = symbol_value(src[2]), d = symbol_value(src[3]);
    if (((a | b | c | d) & kInvalid) != 0) break;
    const std::uint32_t group =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[0] = static_cast<std::uint8_t>(group >> 16);
    dst[1] = static_cast<std::uint8_t>(group >> 8);
    dst[2] = static_cast<std::uint8_t>(group);
  }
  const std::size_t bad = pos + first_invalid(text.substr(pos), data_len - pos);
  if (bad < data_len) return invalid_symbol(text, bad, "Invalid symbol ");
  if (auto error = check_form(text, data_len)) return std::move(*error);

  const std::size_t tail = data_len - pos;  // 0, 2 or 3 symbols left
  if (tail >= 2) {
    const std::uint32_t group = (std::uint32_t{symbol_value(src[0])} << 18) |
                                (std::uint32_t{symbol_value(src[1])} << 12) |
                                (tail == 3 ? std::uint32_t{symbol_value(src[2])} << 6 : 0);
    *dst++ = static_cast<std::uint8_t>(group >> 16);
    if (tail == 3) *dst++ = static_cast<std::uint8_t>(group >> 8);
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

}  // namespace pavix
