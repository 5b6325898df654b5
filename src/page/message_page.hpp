#pragma once
// The message page shown when the options name no URL.
#include <string>
#include <string_view>

#include "records/options.hpp"

namespace pavix {

// The complete HTML document of the message page, built from the template
// asset "message_page.html". Pure; never fails.
std::string build_message_page(const MessageBoxOptions& options);

// Escapes &, <, >, " and ' as HTML entities.
std::string escape_html(std::string_view text);

// One button element whose click reports `label` as the result.
std::string button_html(std::string_view label);

}  // namespace pavix
