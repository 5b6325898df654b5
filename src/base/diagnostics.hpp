#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace pavix {

// On while PAVIX_DEBUG is set to valid Unicode (the empty value included).
// Evaluated anew at each call.
bool diagnostics_on();

// Writes text plus "\n" to standard error as one whole line, without ever
// waiting for a reader (see LineWriter).
void write_error_line(std::string_view text);

// Writes "🐛 " + text + "\n" to standard error, only while diagnostics are on.
void diag(std::string_view text);

// Writes whole lines to one descriptor without ever waiting on it: a caller
// that pipes standard error and never reads it must not stop the window.
// While a pipe is full, lines are dropped and counted; the next line that
// finds room is preceded by a warning saying how many. A line cut short by a
// full pipe is finished before anything else, so lines never mix.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void write_line(std::string_view text);

 private:
  bool start(std::string_view bytes);
  bool finish_unfinished();

  std::mutex lock_;
  int fd_;
  std::string unfinished_;
  std::uint64_t dropped_ = 0;
};

}  // namespace pavix
