#pragma once
// Compact JSON writing with the escape rule callers rely on: only the quote,
// the backslash and U+0000..U+001F are escaped; everything else is raw UTF-8.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavix {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends a number that is not an integer in the shortest form that reads
// back as the same double (always with a fraction or an exponent).
void append_json_double(std::string& out, double value);

// Appends any value compactly; object members come out in ascending byte
// order of their names (the order nlohmann's default object keeps).
void append_json_value(std::string& out, const nlohmann::json& value);

}  // namespace pavix
