#pragma once
// The JavaScript call that answers the page for each AppEvent. Every reply
// text the page can receive is built here, so the templates live together.
#include <optional>
#include <string>

#include "bridge/app_event.hpp"

namespace pavix {

// The script to evaluate for event, or nullopt for the two shapes that carry
// no outcome (an exchange with neither reply nor error, a connect with
// neither stream id nor error).
std::optional<std::string> reply_script(const AppEvent& event);

// The compact JSON text of a successful fetch as the page receives it:
// members body, headers, status, statusText (ascending byte order), header
// names in ascending byte order. Strings must be valid UTF-8.
std::string http_response_json(const HttpFetchDone& done);

}  // namespace pavix
