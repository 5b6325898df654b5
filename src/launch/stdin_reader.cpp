#include "launch/stdin_reader.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/diagnostics.hpp"
#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"

namespace pavix {
namespace {

// As much as a pipe holds: a caller pushing lines fills it between reads.
constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";


}  // namespace

StdinReader::Fill StdinReader::read_more() {
  char chunk[kChunk];
  ssize_t got = read_some(fd_, chunk, sizeof chunk);
  if (got < 0) {
    read_errno_ = errno;
    return Fill::Failed;
  }
  if (got == 0) return Fill::End;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return Fill::Data;
}

std::optional<std::size_t> StdinReader::buffer_line() {
  std::size_t searched = start_;
  while (true) {
    auto lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) return lf + 1 - start_;
    searched = buffer_.size();
    Fill fill = read_more();
    if (fill == Fill::End) return buffer_.size() - start_;
    if (fill == Fill::Failed) return std::nullopt;
  }
}

std::string StdinReader::take(std::size_t length) {
  std::string taken = buffer_.substr(start_, length);
  start_ += length;
  // Drop handed-out bytes once they are all gone or make up most of the buffer.
  if (start_ == buffer_.size() || (start_ > kChunk && start_ * 2 > buffer_.size())) {
    scanned_ -= std::min(scanned_, start_);
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return taken;
}

std::string StdinReader::read_to_end() {
  lines_read_ = 0;  // the options text took the rest; no line numbers follow
  Fill fill = Fill::Data;
  while (fill == Fill::Data) fill = read_more();
  std::string rest = take(buffer_.size() - start_);
  // A failure here goes unreported: keep what came before it if it is text.
  return is_valid_utf8(rest) ? rest : std::string();
}

Result<std::string> StdinReader::read_options_text() {
  auto length = buffer_line();
  if (!length) return fail(os_error_text(read_errno_));
  std::string line = take(*length);
  lines_read_ = 1;
  if (!is_valid_utf8(line)) return fail(kNotUtf8);
  std::string_view trimmed = trim_white_space(line);
  if (!trimmed.empty()) return std::string(trimmed);
  return read_to_end();
}

std::optional<std::string> StdinReader::take_line(std::size_t length) {
  std::string line = take(length);
  ++lines_read_;
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
  }
  if (is_valid_utf8(line)) return line;
  // One bad line from the caller costs that line, not every later one.
  write_error_line("Warning: skipped input line " + std::to_string(lines_read_) +
                   ": not valid UTF-8");
  return std::nullopt;
}

std::optional<std::string> StdinReader::read_line() {
  for (;;) {
    auto length = buffer_line();
    if (!length || *length == 0) return std::nullopt;
    if (auto line = take_line(*length)) return line;
  }
}

bool StdinReader::read_ready(std::size_t most, const std::function<void(std::string)>& hand) {
  Fill fill = Fill::Data;
  for (std::size_t got = 0; fill == Fill::Data && got < most;) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) break;
    const std::size_t before = buffer_.size();
    fill = read_more();
    got += buffer_.size() - before;
  }
  for (;;) {
    // A long line that comes in many reads is scanned once.
    const auto lf = buffer_.find('\n', std::max(start_, scanned_));
    if (lf == std::string::npos) break;
    if (auto line = take_line(lf + 1 - start_)) hand(std::move(*line));
  }
  scanned_ = buffer_.size();
  if (fill == Fill::Data) return true;
  if (buffer_.size() > start_) {
    if (auto line = take_line(buffer_.size() - start_)) hand(std::move(*line));
  }
  return false;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace pavix
