#pragma once
// Compact JSON writing; strings with append_json_string (text_escape.hpp).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text_escape.hpp"

namespace pavix {

// Appends a number that is not an integer in the shortest form that reads
// back as the same double (always with a fraction or an exponent).
void append_json_double(std::string& out, double value);

// Appends any value compactly; object members come out in ascending byte
// order of their names (the order nlohmann's default object keeps).
void append_json_value(std::string& out, const nlohmann::json& value);

}  // namespace pavix
