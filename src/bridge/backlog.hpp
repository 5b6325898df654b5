#pragma once
// How much a reader has handed to the page that the page has not taken yet.
// A reader waits while the page holds its bound, so a page that is busy (a
// long script, a hidden tab) holds back its peer instead of letting pavix and
// the web process buffer without end; and while the page has paused it (a
// terminal that parses slower than its shell writes), so that TCP itself
// holds the peer back.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pavix {

class Backlog {
 public:
  explicit Backlog(std::size_t bound) : bound_(bound) {}

  // Reader: waits while the page holds the bound or more, or has paused
  // the reader; false once ended. A nudge ends one wait early.
  bool wait_for_room() {
    std::unique_lock guard(lock_);
    room_.wait(guard, [&] { return ended_ || nudged_ || (!paused_ && held_ < bound_); });
    nudged_ = false;
    return !ended_;
  }
  // Main thread: the page pauses or resumes the reader.
  void set_paused(bool paused) {
    {
      std::lock_guard guard(lock_);
      paused_ = paused;
    }
    room_.notify_all();
  }
  // Any thread: the reader goes on to look at its wake-up (a hand-over),
  // whatever the page holds.
  void nudge() {
    {
      std::lock_guard guard(lock_);
      nudged_ = true;
    }
    room_.notify_all();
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
  bool paused_ = false;
  bool nudged_ = false;
};

}  // namespace pavix
