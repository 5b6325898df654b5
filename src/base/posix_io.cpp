#include "base/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/output_lines.hpp"

namespace pavix {

namespace {

std::atomic<int> result_fd{STDOUT_FILENO};

// strerror_r is the GNU variant (returns the text) or the XSI one (fills the
// buffer, returns 0); overloads pick whichever this C library provides.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so a
    // retry could close a descriptor another thread just received.
    ::close(fd_);
  }
  fd_ = fd;
}

std::string os_error_text(int code) {
  char buffer[256] = {};
  const char* text = strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer);
  std::string out = text ? text : "Unknown error " + std::to_string(code);
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

int result_output_fd() { return result_fd.load(std::memory_order_relaxed); }

void claim_result_output() {
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return;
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

namespace {

struct RegularFile {
  UniqueFd fd;
  std::uintmax_t size = 0;
};

std::string larger_than(std::uintmax_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

// The open file when `path` names a regular file of at most `max_bytes`,
// without waiting on or reading anything else; the reason otherwise.
Result<RegularFile> open_regular_file(const std::string& path, std::uintmax_t max_bytes) {
  if (path.find('\0') != std::string::npos) return fail("file name contains a NUL byte");
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer that may never come.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > max_bytes) return fail(larger_than(max_bytes));
  return RegularFile{std::move(file), size};
}

}  // namespace

Result<void> check_regular_file(const std::string& path, std::uintmax_t max_bytes) {
  auto file = open_regular_file(path, max_bytes);
  if (!file) return fail(std::move(file).error());
  return {};
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  auto file = open_regular_file(path, max_bytes);
  if (!file) return fail(std::move(file).error());
  std::string content;
  content.reserve(static_cast<std::size_t>(file->size));
  char buffer[16384];
  for (;;) {
    const ssize_t count = read_some(file->fd.get(), buffer, sizeof buffer);
    if (count == 0) return content;
    if (count < 0) return fail(os_error_text(errno));
    // The file may have grown since it was measured.
    if (content.size() + static_cast<std::size_t>(count) > max_bytes) {
      return fail(larger_than(max_bytes));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

ssize_t read_some(int fd, char* into, std::size_t size) {
  while (true) {
    ssize_t got = ::read(fd, into, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

namespace {
std::shared_ptr<OutputLines> queued_lines;
}  // namespace

void send_stdout_lines_through(std::shared_ptr<OutputLines> lines) {
  queued_lines = std::move(lines);
}

void flush_stdout_lines(std::chrono::milliseconds limit) {
  if (queued_lines) queued_lines->flush(limit);
}

void write_stdout_line(const std::string& text) {
  if (queued_lines) {
    queued_lines->write_line(text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  // Anything stdio still holds was written earlier and must come first.
  std::fflush(stdout);
  // The line feed goes with the text in the same write, resumed where a full
  // pipe cut it short. A caller that stopped reading (EPIPE) has nobody left
  // to tell.
  write_all(result_output_fd(), line);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace pavix
