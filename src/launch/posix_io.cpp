/*
 * Tracks the descriptor that result output goes to, and wraps write and read so that partial
 * writes and EINTR interruptions are retried.
 */
#include "launch/posix_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pavix {

namespace {
std::atomic<int> result_fd{STDOUT_FILENO};
}  // namespace

int result_output_fd() { return result_fd.load(std::memory_order_relaxed); }

void claim_result_output() {
  // The copy gets the lowest free number above standard error and close-on-exec, so child
  // processes do not inherit it.
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return;
  // If descriptor 1 cannot be pointed at standard error, result output stays on descriptor 1.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(copy);
    return;
  }
  result_fd.store(copy, std::memory_order_relaxed);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

ssize_t read_some(int fd, char* into, std::size_t size) {
  while (true) {
    ssize_t got = ::read(fd, into, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace pavix
