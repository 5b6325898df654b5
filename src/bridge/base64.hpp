#pragma once
// Standard-alphabet Base64 with "=" padding. Decoding accepts only the
// canonical form and names the first fault it finds, in this order:
//   1. a byte outside the alphabet, or an "=" that is not part of the
//      trailing run of "=" ("Invalid symbol <byte>, offset <pos>.");
//   2. a count of data symbols that no padding could complete (one symbol
//      left over after the last full group) while the length is not a
//      multiple of four ("Invalid input length: <len>");
//   3. missing, surplus or misplaced padding ("Invalid padding");
//   4. non-zero unused bits in the last data symbol
//      ("Invalid last symbol <byte>, offset <pos>.").
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace pavix {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Writes the Base64 text at the end of `out`, for texts that carry it.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
void append_base64(std::string& out, std::string_view bytes);

// The decoded bytes, or the text of the first fault.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pavix
