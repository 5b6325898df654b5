#pragma once
// The diagnostic summary of the options read at startup.
#include <string>

#include "records/options.hpp"

namespace pavix {

// "Parsed options: title=<title>, buttons=[\"OK\"], fullscreen=false": the
// title unchanged, the labels quoted with backslash escapes.
std::string parsed_options_line(const MessageBoxOptions& options);

}  // namespace pavix
