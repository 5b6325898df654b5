#pragma once
// The one door from other threads into the UI thread.
#include <memory>
#include <utility>

#include "bridge/app_event.hpp"

namespace pavix {

// Receives events on behalf of the loop. post() must be callable from any
// thread and return false once the loop has ended.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool post(AppEvent event) = 0;
};

// Copyable, thread-safe handle that posts AppEvents to the loop. Posting after
// the loop has ended fails; every poster ignores that and simply finishes.
class EventProxy {
 public:
  EventProxy() = default;
  explicit EventProxy(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  bool post(AppEvent event) const { return sink_ && sink_->post(std::move(event)); }

 private:
  std::shared_ptr<EventSink> sink_;
};

}  // namespace pavix
