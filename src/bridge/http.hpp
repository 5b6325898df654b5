#pragma once
// HTTP fetch for pages (start_http_fetch is declared in bridge/operations.hpp).
#include <string>

#include "bridge/app_event.hpp"

namespace pavix {

// Performs one request synchronously and returns the event that answers it.
// start_http_fetch runs this on its own thread.
HttpFetchDone http_fetch(std::string callback_id, const std::string& url, const std::string& method,
                         const std::string& headers_json, const std::string& body_base64);

}  // namespace pavix
