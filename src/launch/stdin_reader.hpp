#pragma once
// The one buffered reader of standard input: first the options text, then,
// in service mode, the caller's further lines. Whatever the first read pulled
// in beyond the options line stays buffered for read_line().
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace pavix {

class StdinReader {
 public:
  explicit StdinReader(int fd = 0) : fd_(fd) {}

  // The options text, or why the first line could not be read (goes after
  // "Failed to read stdin: ").
  // The first line, trimmed of white space, is the text; when it is blank,
  // everything left up to the end of input is the text, unchanged.
  Result<std::string> read_options_text();

  // The next line without "\n" or "\r\n"; nothing at the end of input or on
  // a read error. A line that is not valid UTF-8 is skipped with a warning
  // on standard error.
  std::optional<std::string> read_line();

 private:
  enum class Fill { Data, End, Failed };

  Fill read_more();
  // Makes the buffer hold a whole line after start_ (or all that is left of
  // the input); returns the line's length, LF included, or nothing on error.
  std::optional<std::size_t> buffer_line();
  std::string take(std::size_t length);
  std::string read_to_end();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  int read_errno_ = 0;
  std::size_t lines_read_ = 0;  // of the whole input, for the warning
};

// True when the text is empty or holds only Unicode White_Space.
bool is_blank(std::string_view text);

}  // namespace pavix
