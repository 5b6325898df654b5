#pragma once
// Small POSIX I/O helpers: an owned descriptor, whole writes, EINTR-safe
// reads and the system's error texts.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/expected.hpp"

namespace pavix {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes ownership of fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, resuming after partial writes and EINTR. Returns false
// when the descriptor refuses the bytes (EPIPE included); errno tells why.
bool write_all(int fd, std::string_view bytes);

// Where the result line and the page's action lines go. Standard output
// until claim_result_output() runs; from then on a private copy of it, while
// descriptor 1 itself points at standard error, so that nothing a library or
// a child process (the web view's own processes) prints can land among the
// caller's lines.
int result_output_fd();
void claim_result_output();

// Writes text + "\n" to result_output_fd() in one write: every line on the
// caller's side (the result, service-mode actions) goes through here.
void write_stdout_line(const std::string& text);

class OutputLines;
// Service mode: from now on the caller's lines are queued on `lines`, whose
// thread writes them, instead of being written by the thread that makes
// them. Before any other thread writes a line.
void send_stdout_lines_through(std::shared_ptr<OutputLines> lines);
// Waits at most `limit` for the lines so queued to be taken by the caller.
void flush_stdout_lines(std::chrono::milliseconds limit);

// One read(2) into `into` (at most `size` bytes), retried on EINTR.
// Returns the byte count, 0 at end of input, -1 on error (errno set).
ssize_t read_some(int fd, char* into, std::size_t size);

// The whole content of the regular file at `path`, at most `max_bytes`
// long, or the reason why not. Anything that is not a regular file (a FIFO,
// a device such as /dev/zero, a folder) is refused without being waited on
// or read.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);
// The same test without reading: whether `path` names a regular file of at
// most `max_bytes`, and the reason when it does not.
Result<void> check_regular_file(const std::string& path, std::uintmax_t max_bytes);

// "Connection refused (os error 111)": the system's description of an errno
// value followed by its code.
std::string os_error_text(int code);

// The folder of the running executable (/proc/self/exe), nothing when unknown.
std::optional<std::filesystem::path> executable_dir();

}  // namespace pavix
