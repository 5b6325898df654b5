#pragma once
// The caller's lines in service mode (the page's requests, then the result),
// written by a thread of their own: a caller that reads slowly, or not at
// all, never holds up the window's thread, so the time-out, Escape and a
// window close still end the run. What waits is bounded: past `bound` bytes
// the flow callback says so, and the loop has the page hold its requests
// until the caller has read half of them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pavix {

class OutputLines {
 public:
  // `flow(true)` when the lines waiting first pass `bound`, `flow(false)`
  // once they are down to half of it; from either thread.
  OutputLines(int fd, std::size_t bound, std::function<void(bool full)> flow);
  ~OutputLines();
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // Main thread: queues text + "\n"; never waits.
  void write_line(std::string_view text);
  // Waits at most `limit` for the caller to take every line queued; false
  // when it has not.
  bool flush(std::chrono::milliseconds limit);
  std::size_t waiting() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // the writing thread's too: it may outlive this
};

// The caller's lines in service mode; 16 MiB may wait for a caller that
// does not read (docs/service-mode.md).
inline constexpr std::size_t kOutputLinesBound = 16 << 20;

}  // namespace pavix
