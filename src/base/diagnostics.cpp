#include "base/diagnostics.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"

namespace pavix {

namespace {

// A pipe is written through a description of our own in non-blocking mode,
// so the caller's end keeps its flags; a socket is sent to without waiting.
LineWriter::Target open_target(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  LineWriter::Target target;
  if (S_ISSOCK(st.st_mode)) {
    target.socket = true;
    return target;
  }
  if (!S_ISFIFO(st.st_mode)) return target;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  target.own.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return target;
}

}  // namespace

// Bytes written, or -1 (errno set) when none could be written now (EAGAIN)
// or ever. A file, a terminal, /dev/null, or a pipe without a reader is
// written plainly (the write then fails at once).
ssize_t LineWriter::write_without_waiting(std::string_view bytes) {
  for (;;) {
    ssize_t written;
    if (target_.own) {
      written = ::write(target_.own.get(), bytes.data(), bytes.size());
    } else if (target_.socket) {
      written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      written = ::write(fd_, bytes.data(), bytes.size());
    }
    if (written >= 0 || errno != EINTR) return written;
  }
}

// Starts `bytes`: false when not one byte could go now. What a full pipe cut
// short waits in unfinished_ and goes before anything else.
bool LineWriter::start(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write_without_waiting(bytes.substr(done));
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

LineWriter::LineWriter(int fd) : fd_(fd), target_(open_target(fd)) {}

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
