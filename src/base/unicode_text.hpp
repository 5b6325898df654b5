#pragma once
// The one UTF-8 module: strict checks, lossy decoding (whole texts and the
// chunks a stream delivers) and Unicode white-space trimming.
#include <cstddef>
#include <string>
#include <string_view>

namespace pavix {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(const char* data, std::size_t size);
// As decode_utf8_lossy, but valid text is handed back as it is, uncopied (an
// HTTP body can be megabytes).
std::string into_utf8_lossy(std::string bytes);

// How many bytes at the end of `bytes` begin a character that is not complete
// yet (0 to 3): the start of a well-formed sequence whose remaining bytes
// may still come. 0 when the text ends with a whole character or with bytes
// that can never become one.
std::size_t utf8_incomplete_tail(std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end. Bytes that do not
// decode stop the trimming, so invalid input is never cut inside a sequence.
std::string_view trim_white_space(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace pavix
