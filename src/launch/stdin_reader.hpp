#pragma once
// The one buffered reader of standard input: first the options text, then,
// in service mode, the caller's further lines. Whatever the first read pulled
// in beyond the options line stays buffered for read_line().
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace pavix {

class StdinReader {
 public:
  explicit StdinReader(int fd = 0) : fd_(fd) {}
  int fd() const { return fd_; }

  // The options text, or why the first line could not be read (goes after
  // "Failed to read stdin: ").
  // The first line, trimmed of white space, is the text; when it is blank,
  // everything left up to the end of input is the text, unchanged.
  Result<std::string> read_options_text();

  // The next line without "\n" or "\r\n"; nothing at the end of input or on
  // a read error. A line that is not valid UTF-8 is skipped with a warning
  // on standard error.
  std::optional<std::string> read_line();

  // As read_line, for a loop that reads the input only when it is ready:
  // reads what it holds now, at most about `most` bytes, never waiting, and
  // hands each whole line read so far to `hand` (the last one too once the
  // input has ended). False once the input has ended or failed.
  bool read_ready(std::size_t most, const std::function<void(std::string)>& hand);

 private:
  enum class Fill { Data, End, Failed };

  Fill read_more();
  // Makes the buffer hold a whole line after start_ (or all that is left of
  // the input); returns the line's length, LF included, or nothing on error.
  std::optional<std::size_t> buffer_line();
  std::string take(std::size_t length);
  // The line of `length` bytes at start_ without its end, or nothing when it
  // is not valid UTF-8 (skipped with a warning).
  std::optional<std::string> take_line(std::size_t length);
  std::string read_to_end();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scanned_ = 0;  // the buffer holds no line feed from start_ up to here
  int read_errno_ = 0;
  std::size_t lines_read_ = 0;  // of the whole input, for the warning
};

// True when the text is empty or holds only Unicode White_Space.
bool is_blank(std::string_view text);

}  // namespace pavix
