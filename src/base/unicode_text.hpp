#pragma once
// UTF-8 checks and Unicode white-space trimming shared by the input readers.
#include <string_view>

namespace pavix {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end. Bytes that do not
// decode stop the trimming, so invalid input is never cut inside a sequence.
std::string_view trim_white_space(std::string_view text);

}  // namespace pavix
