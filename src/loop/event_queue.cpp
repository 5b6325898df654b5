/*
 * Posts from any thread gather under one lock, and a wake-up goes out only for the first post
 * after each take_all, which swaps out the whole queue at once.
 */
#include "loop/event_queue.hpp"

namespace pavix {

bool AppEventQueue::post(AppEvent event) {
  std::lock_guard guard(lock_);
  if (closed_) return false;
  queue_.push_back(std::move(event));
  if (!wake_pending_) {
    wake_pending_ = true;
    wake_();
  }
  return true;
}

std::deque<AppEvent> AppEventQueue::take_all() {
  std::deque<AppEvent> batch;
  std::lock_guard guard(lock_);
  batch.swap(queue_);
  // Re-arms the waker, so the next post wakes the loop again.
  wake_pending_ = false;
  return batch;
}

void AppEventQueue::hold_wake_ups_until_taken() {
  std::lock_guard guard(lock_);
  wake_pending_ = true;
}

void AppEventQueue::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  queue_.clear();
}

}  // namespace pavix
