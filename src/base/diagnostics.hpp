#pragma once
#include <string_view>

namespace pavix {

// On while PAVIX_DEBUG is set to valid Unicode (the empty value included).
// Evaluated anew at each call.
bool diagnostics_on();

// Writes text plus "\n" to standard error in one write.
void write_error_line(std::string_view text);

// Writes "🐛 " + text + "\n" to standard error, only while diagnostics are on.
void diag(std::string_view text);

}  // namespace pavix
