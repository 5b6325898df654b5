#pragma once
// HTTP fetch for pages.
#include <atomic>
#include <mutex>
#include <string>

#include "bridge/app_event.hpp"
#include "bridge/event_proxy.hpp"

namespace pavix {

// Lets another thread end a fetch in progress: the transfer stops at once,
// not at its next piece of data, and answers with an "aborted" failure.
class FetchAbort {
 public:
  void abort();
  bool aborted() const { return aborted_.load(); }

  // The transfer's client handle, woken by abort() while it waits.
  void attach(void* multi);
  void detach() { attach(nullptr); }

 private:
  std::atomic<bool> aborted_{false};
  std::mutex lock_;
  void* multi_ = nullptr;
};

// Performs one request synchronously and returns the event that answers it.
// start_http_fetch runs this on a background worker.
HttpFetchDone http_fetch(std::string callback_id, const std::string& url, const std::string& method,
                         const std::string& headers_json, const std::string& body_base64,
                         FetchAbort* abort = nullptr);

void start_http_fetch(std::string callback_id, std::string url, std::string method,
                      std::string headers_json, std::string body_base64, EventProxy proxy);

// Main thread: ends the fetch the page started under callback_id, if it is
// still running; that fetch then answers with a failure. Never blocks.
void abort_http_fetch(const std::string& callback_id);

}  // namespace pavix
