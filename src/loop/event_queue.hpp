#pragma once
// The application's own event queue: what background threads post through
// the loop's proxy waits here, and one call of the platform's waker has the
// loop take it all as one batch.
#include <deque>
#include <mutex>

#include "bridge/event_proxy.hpp"
#include "platform/platform.hpp"

namespace pavix {

class AppEventQueue final : public EventSink {
 public:
  explicit AppEventQueue(Waker wake) : wake_(std::move(wake)) {}

  // Any thread. Wakes the loop only when no wake-up is on its way already.
  bool post(AppEvent event) override;
  // Main thread, on a WakeUp: everything posted so far, in order.
  std::deque<AppEvent> take_all();
  // Main thread, before work that posts (a call that finishes at once) when
  // take_all follows it in the same turn: posts until then wake nothing,
  // which would only have the loop turn once more to find the queue empty.
  void hold_wake_ups_until_taken();
  // Main thread, at teardown: later posts fail and are dropped.
  void close();

 private:
  Waker wake_;
  std::mutex lock_;
  std::deque<AppEvent> queue_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace pavix
