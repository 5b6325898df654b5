#pragma once
// Version lookup from a package.json near the executable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pavix {

// The "version" found in package.json two, three or four levels above the
// running executable, or nothing.
std::optional<std::string> lookup_version();

// The version lookup_version() finds, else the version the tool was built as.
std::string pavix_version();

// The version a package.json two, three or four levels above `exe_dir` names;
// lookup_version() calls this with the running executable's directory.
std::optional<std::string> lookup_version_from(const std::filesystem::path& exe_dir);

// The version named by one package.json text, by its line rules: the first line
// holding "version" decides; nothing when that line does not yield one.
std::optional<std::string> version_in_package_text(std::string_view text);

}  // namespace pavix
