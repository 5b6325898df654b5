#pragma once
// How much a reader has handed to the page that the page has not taken yet.
// A reader waits while the page holds its bound, so a page that is busy (a
// long script, a hidden tab) holds back its peer instead of letting pavix and
// the web process buffer without end.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pavix {

class Backlog {
 public:
  explicit Backlog(std::size_t bound) : bound_(bound) {}

  // Reader: waits while the page holds the bound or more; false once ended.
  bool wait_for_room() {
    std::unique_lock guard(lock_);
    room_.wait(guard, [&] { return ended_ || held_ < bound_; });
    return !ended_;
  }
  // Reader: `bytes` are on their way to the page.
  void sent(std::size_t bytes) {
    std::lock_guard guard(lock_);
    held_ += bytes;
  }
  // Main thread: the page has run the scripts carrying `bytes`.
  void taken(std::size_t bytes) {
    {
      std::lock_guard guard(lock_);
      held_ -= bytes < held_ ? bytes : held_;
    }
    room_.notify_all();
  }
  // Any thread: the reader stops waiting, for good.
  void end() {
    {
      std::lock_guard guard(lock_);
      ended_ = true;
    }
    room_.notify_all();
  }
  std::size_t held() const {
    std::lock_guard guard(lock_);
    return held_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable room_;
  std::size_t bound_;
  std::size_t held_ = 0;
  bool ended_ = false;
};

}  // namespace pavix
