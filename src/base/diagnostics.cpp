#include "base/diagnostics.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"

namespace pavix {
namespace {

// Keeps lines whole when a write has to be resumed after a partial one.
std::mutex& error_stream_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool diagnostics_on() {
  const char* value = std::getenv("PAVIX_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

void write_error_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard guard(error_stream_lock());
  // Standard error is the last channel there is; a failure has nowhere to go.
  write_all(STDERR_FILENO, line);
}

void diag(std::string_view text) {
  if (!diagnostics_on()) return;
  std::string line = "\U0001F41B ";
  line.append(text);
  write_error_line(line);
}

}  // namespace pavix
