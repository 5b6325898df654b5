#pragma once
// Turns the options into the window's attributes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/options.hpp"
#include "platform/platform.hpp"

namespace pavix {

// Decodes an image file into RGBA pixels (through the platform); on failure
// writes the warning line and returns nothing.
std::optional<IconPixels> load_icon(const std::string& path, Platform& platform);

// The icon option, else pavix.ico / pavix.png in `exe_dir` (or, when neither
// is there, in `exe_dir`/../share/pavix), else pavix.ico in the current
// folder. `exe_dir` is nothing when the executable's folder is unknown.
std::optional<IconPixels> select_icon(const MessageBoxOptions& options,
                                      const std::optional<std::filesystem::path>& exe_dir,
                                      Platform& platform);

// select_icon beside the running executable.
std::optional<IconPixels> select_icon(const MessageBoxOptions& options, Platform& platform);

// Fails when the monitors cannot be read.
Result<WindowAttributes> window_attributes(const MessageBoxOptions& options, Platform& platform);

}  // namespace pavix
