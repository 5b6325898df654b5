#pragma once
// Escapes for text placed inside single-quoted JavaScript strings of reply
// scripts. Only the characters named are touched; everything else, control
// characters and non-ASCII included, passes through unchanged.
#include <string>
#include <string_view>

namespace pavix {

// Backslash and single quote escaped.
std::string escape_text(std::string_view text);
// As escape_text, and line feed / carriage return written as \n and \r.
std::string escape_data(std::string_view text);

}  // namespace pavix
