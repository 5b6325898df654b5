#pragma once
// HTTP fetch for pages.
#include <string>

#include "bridge/app_event.hpp"
#include "bridge/event_proxy.hpp"

namespace pavix {

// Performs one request synchronously and returns the event that answers it.
// start_http_fetch runs this on a background worker.
HttpFetchDone http_fetch(std::string callback_id, const std::string& url, const std::string& method,
                         const std::string& headers_json, const std::string& body_base64);

void start_http_fetch(std::string callback_id, std::string url, std::string method,
                      std::string headers_json, std::string body_base64, EventProxy proxy);

}  // namespace pavix
