#pragma once
// The two command lines pavix answers itself; every other argument is
// ignored, since the options come on standard input.
#include <optional>
#include <string>
#include <vector>

namespace pavix {

// The text `pavix --help` (or -h) prints, and `pavix --version` (or -V).
std::string usage_text();
std::string version_text();

// For `pavix --help` and `pavix --version`, alone on the command line: what
// to print on standard output before exiting with 0. Nothing otherwise, and
// the run reads its options as always.
std::optional<std::string> command_line_answer(const std::vector<std::string>& args);

}  // namespace pavix
