#include "base/diagnostics.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"

namespace pavix {

namespace {

// Older kernels: a description of our own in non-blocking mode, opened for
// each write, so that no end of the pipe is held open after the write.
ssize_t write_through_own_end(int fd, std::string_view bytes) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd own(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!own) return ::write(fd, bytes.data(), bytes.size());
  return ::write(own.get(), bytes.data(), bytes.size());
}

// A write to a pipe that fails with EAGAIN instead of waiting for room, on
// the caller's own description (whose flags stay as they are). False when
// the kernel cannot do that (before Linux 5.8): then `written` is unset.
bool write_pipe_without_waiting(int fd, std::string_view bytes, ssize_t& written) {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return false;
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  written = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
  if (written < 0 && errno == EOPNOTSUPP) {
    unsupported.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Bytes written, or -1 (errno set) when none could be written now (EAGAIN)
// or ever.
ssize_t write_without_waiting(int fd, std::string_view bytes) {
  struct stat st{};
  const bool known = ::fstat(fd, &st) == 0;
  for (;;) {
    ssize_t written;
    if (known && S_ISFIFO(st.st_mode)) {
      if (!write_pipe_without_waiting(fd, bytes, written)) written = write_through_own_end(fd, bytes);
    } else if (known && S_ISSOCK(st.st_mode)) {
      written = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // A file, a terminal, /dev/null, or a pipe without a reader (the write
      // then fails at once).
      written = ::write(fd, bytes.data(), bytes.size());
    }
    if (written >= 0 || errno != EINTR) return written;
  }
}

}  // namespace

// Starts `bytes`: false when not one byte could go now. What a full pipe cut
// short waits in unfinished_ and goes before anything else.
bool LineWriter::start(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write_without_waiting(fd_, bytes.substr(done));
    if (written < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // nowhere to write: gone
      if (done == 0) return false;
      unfinished_.assign(bytes.substr(done));
      return true;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

bool LineWriter::finish_unfinished() {
  if (unfinished_.empty()) return true;
  std::string rest = std::move(unfinished_);
  unfinished_.clear();
  if (!start(rest)) unfinished_ = std::move(rest);
  return unfinished_.empty();
}

LineWriter::LineWriter(int fd) : fd_(fd) {}

void LineWriter::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard guard(lock_);
  if (!finish_unfinished()) {
    ++dropped_;
    return;
  }
  if (dropped_ > 0) {
    const std::string notice = "Warning: " + std::to_string(dropped_) +
                               " lines for standard error were dropped while nobody read it\n";
    if (!start(notice)) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
    if (!unfinished_.empty()) {
      ++dropped_;
      return;
    }
  }
  if (!start(line)) ++dropped_;
}

bool diagnostics_on() {
  const char* value = std::getenv("PAVIX_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

void write_error_line(std::string_view text) {
  // Never freed: threads may still report while the process exits.
  static LineWriter* const standard_error = new LineWriter(STDERR_FILENO);
  standard_error->write_line(text);
}

void diag(std::string_view text) {
  if (!diagnostics_on()) return;
  std::string line = "\U0001F41B ";
  line.append(text);
  write_error_line(line);
}

}  // namespace pavix
