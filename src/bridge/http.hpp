#pragma once
// HTTP fetch for pages.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <cstddef>

#include "bridge/app_event.hpp"
#include "bridge/event_proxy.hpp"
#include "bridge/held_body.hpp"
#include "bridge/resources.hpp"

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
  // Wakes the transfer from its wait without ending it: a page's read made
  // room for a paused body.
  void wake();

 private:
  std::atomic<bool> aborted_{false};
  std::mutex lock_;
  void* multi_ = nullptr;
};

// What a caller asks of a fetch besides the request itself.
struct FetchOptions {
  // Where a large body waits for a page that reads it in parts (the page
  // API's fetch, which ends with its document); null: the body goes in the
  // answer, and the whole transfer is bounded in time.
  std::shared_ptr<BodyTable> bodies;
  // Whether the run's cookie jar goes along, sending its cookies and keeping
  // the ones the response sets: only when asked (fetch's credentials:
  // 'include'); otherwise each call is a client of its own.
  bool credentials = false;
};

// Performs one request synchronously and returns the event that answers it.
// start_http_fetch runs this on a background worker.
HttpFetchDone http_fetch(std::string callback_id, const std::string& url, const std::string& method,
                         const std::string& headers_json, const std::string& body_base64,
                         const FetchOptions& options = {});

// Where a large body goes while it still arrives: the page is answered at
// once, and the body waits in `bodies` under the fetch's call id, as
// `owner`'s, for the page's reads; their late answers go through `proxy`.
struct BodyHandOff {
  std::string callback_id;
  DocumentId owner = 0;
  std::shared_ptr<BodyTable> bodies;
  std::shared_ptr<FetchAbort> abort;
  EventProxy proxy;
};

// Runs http_fetch on a worker, registered in `fetches` under the call id as
// `owner`'s until it ends, so that the page or its document's end can abort
// it. A successful answer's body of kHeldBodyBytes or more goes to
// `options.bodies`, when given, as it arrives (see HeldBody).
void start_http_fetch(std::string callback_id, std::string url, std::string method,
                      std::string headers_json, std::string body_base64, DocumentId owner,
                      std::shared_ptr<FetchTable> fetches, FetchOptions options, EventProxy proxy);

}  // namespace pavix
