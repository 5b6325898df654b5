#include "base/output_lines.hpp"

#include <deque>
#include <thread>
#include <utility>

#include "base/posix_io.hpp"

namespace pavix {

// Lines are kept one by one: a single growing text would double its room
// past the bound, and the writing thread takes them in pieces of at most
// kPieceBytes (a longer line alone), so what waits is what is held.
constexpr std::size_t kPieceBytes = 256 << 10;

struct OutputLines::Shared {
  int fd;
  std::size_t bound;
  std::function<void(bool)> flow;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> queued;  // each with its line feed
  std::size_t waiting = 0;         // bytes queued or being written
  bool full = false;
  bool broken = false;  // the caller has gone: what comes is dropped
  bool ended = false;

  std::string next_piece() {
    std::string piece = std::move(queued.front());
    queued.pop_front();
    while (!queued.empty() && piece.size() + queued.front().size() <= kPieceBytes) {
      piece += queued.front();
      queued.pop_front();
    }
    return piece;
  }

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return ended || !queued.empty(); });
      if (queued.empty()) return;
      std::string piece = next_piece();
      guard.unlock();
      const bool written = write_all(fd, piece);
      guard.lock();
      waiting -= piece.size();
      if (!written) {
        broken = true;
        queued.clear();
        waiting = 0;
      }
      const bool room = full && waiting <= bound / 2;
      if (room) full = false;
      changed.notify_all();
      if (room && flow) {
        guard.unlock();
        flow(false);
        guard.lock();
      }
    }
  }
};

OutputLines::OutputLines(int fd, std::size_t bound, std::function<void(bool full)> flow)
    : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  shared_->bound = bound;
  shared_->flow = std::move(flow);
  // Detached with its share of the state: at the run's end the process may
  // leave it blocked in a write to a caller that never reads.
  std::thread([shared = shared_] { shared->run(); }).detach();
}

OutputLines::~OutputLines() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->ended = true;
  }
  shared_->changed.notify_all();
}

void OutputLines::write_line(std::string_view text) {
  bool now_full = false;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->broken) return;
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    shared_->waiting += line.size();
    shared_->queued.push_back(std::move(line));
    if (!shared_->full && shared_->waiting > shared_->bound) now_full = shared_->full = true;
  }
  shared_->changed.notify_all();
  if (now_full && shared_->flow) shared_->flow(true);
}

bool OutputLines::flush(std::chrono::milliseconds limit) {
  std::unique_lock guard(shared_->lock);
  return shared_->changed.wait_for(guard, limit, [&] { return shared_->waiting == 0; });
}

std::size_t OutputLines::waiting() const {
  std::lock_guard guard(shared_->lock);
  return shared_->waiting;
}

}  // namespace pavix
