#pragma once
// An EventSink for tests: keeps every posted AppEvent and lets a test wait,
// with a deadline, until the events seen so far satisfy a condition.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/event_proxy.hpp"

namespace pavix::testing {

class RecordingSink : public EventSink {
 public:
  bool post(AppEvent event) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (on_post) on_post(event);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
    return true;
  }

  // Set before anything posts: sees each event as it arrives, as a page
  // that takes at once what it is handed (and gives it back to its reader).
  std::function<void(const AppEvent&)> on_post;

  // Makes later posts fail, as after the end of the loop.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  // Waits until pred(events) holds or the time-out passes; returns whether
  // it held. pred runs under the sink's lock and must not post.
  bool wait_for(const std::function<bool(const std::vector<AppEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  // Waits until at least one event of type T arrived and returns the first.
  template <class T>
  std::optional<T> wait_for_first(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<T> found;
    wait_for(
        [&](const std::vector<AppEvent>& events) {
          for (const auto& e : events) {
            if (const T* hit = std::get_if<T>(&e)) {
              found = *hit;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Waits for the answer event of type Done to the call callback_id.
  template <class Done>
  std::optional<Done> wait_for_answer(const std::string& callback_id,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<Done> found;
    wait_for(
        [&](const std::vector<AppEvent>& events) {
          for (const auto& e : events) {
            const Done* d = std::get_if<Done>(&e);
            if (d && d->callback_id == callback_id) found = *d;
          }
          return found.has_value();
        },
        timeout);
    return found;
  }

  std::vector<AppEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AppEvent> events_;
  bool closed_ = false;
};

// Every event of type T, in the order posted.
template <class T>
std::vector<T> all_of(const std::vector<AppEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const T* hit = std::get_if<T>(&e)) out.push_back(*hit);
  }
  return out;
}

// A proxy posting into a fresh RecordingSink, and the sink itself.
struct RecordingProxy {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  EventProxy proxy{sink};
};

}  // namespace pavix::testing
