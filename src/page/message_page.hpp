#pragma once
// The message page shown when the options name no URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/options.hpp"

namespace pavix {

// The complete HTML document of the message page, built from the template
// asset "message_page.html". Pure; never fails. `deadline_epoch_ms` is when
// the run's time-out ends (milliseconds since the Unix epoch), for the
// countdown.
std::string build_message_page(const MessageBoxOptions& options,
                               std::optional<std::int64_t> deadline_epoch_ms = std::nullopt);

// One button element whose click reports `label` as the result. The default
// button (the one Enter presses) has the primary look, the others the class
// "secondary".
std::string button_html(std::string_view label, bool is_default = true);

}  // namespace pavix
