#pragma once
// The "hint:" lines that follow a fatal startup report: what the person who
// started pavix can change so that the next run works. The report itself
// stays as it is (callers may match it); a hint is one more line.
#include <string>
#include <string_view>

#include "records/options.hpp"

namespace pavix {

// After "Failed to create window: …" when no display could be opened;
// `display` and `wayland` are the two variables' values (null when unset).
std::string display_hint(const char* display, const char* wayland);

// After "Failed to create webview: <error>": for a `url` without a scheme,
// or a `contentDir` that cannot be served. Empty when it has nothing to add.
std::string web_view_hint(const MessageBoxOptions& options, std::string_view error);

// After "overflow when adding duration to instant".
std::string timeout_hint();

}  // namespace pavix
