#pragma once
// Pipes, descriptor redirection and temporary folders for the launch tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "base/expected.hpp"
#include "base/posix_io.hpp"

namespace pavix::testing {

using ::pavix::UniqueFd;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

inline void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(written, 0);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Everything readable until every write end is closed.
inline std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, got);
  return out;
}

// Points `target` (1 or 2) at another descriptor until destroyed.
class FdRedirect {
 public:
  FdRedirect(int target, int replacement) : target_(target), saved_(::dup(target)) {
    ::dup2(replacement, target_);
  }
  ~FdRedirect() { ::dup2(saved_.get(), target_); }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;

 private:
  int target_;
  UniqueFd saved_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pavix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The record a reader accepted, or a failure naming the text and its error.
template <typename Record>
Record accepted(const Result<Record>& parsed, std::string_view text) {
  if (!parsed) {
    ADD_FAILURE() << "rejected " << text << ": " << parsed.error();
    return {};
  }
  return parsed.value();
}

// Checks that a reader rejected the text with an error containing `fragment`.
template <typename Record>
void expect_rejected(const Result<Record>& parsed, std::string_view fragment) {
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find(fragment), std::string::npos) << parsed.error();
}

}  // namespace pavix::testing
