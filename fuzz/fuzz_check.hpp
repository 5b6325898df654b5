#pragma once
// What every fuzz target shares: a property check that stops the run with the
// property's text (libFuzzer then keeps the input), and input helpers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavix::fuzz {

[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY BROKEN: %.*s\n", static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) broken(property, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Checks the " at line L column C" ending of a reader's error against the
// text it read: the place must exist in the text, and a description must
// come before it.
inline void require_error_position(std::string_view text, std::string_view error) {
  constexpr std::string_view kAt = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = error.rfind(kAt);
  require(at != std::string_view::npos && at > 0, "an error names its line and column", error);
  const std::size_t column_at = error.find(kColumn, at + kAt.size());
  require(column_at != std::string_view::npos, "an error names its column", error);
  const std::string line_text(error.substr(at + kAt.size(), column_at - at - kAt.size()));
  const std::string column_text(error.substr(column_at + kColumn.size()));
  require(!line_text.empty() && !column_text.empty() &&
              line_text.find_first_not_of("0123456789") == std::string::npos &&
              column_text.find_first_not_of("0123456789") == std::string::npos,
          "line and column are decimal numbers at the end of the error", error);
  const unsigned long line = std::strtoul(line_text.c_str(), nullptr, 10);
  const unsigned long column = std::strtoul(column_text.c_str(), nullptr, 10);

  // Find the line in the text; the column counts bytes of it, so at most
  // its length.
  std::size_t start = 0;
  for (unsigned long n = 1; n < line; ++n) {
    const std::size_t feed = text.find('\n', start);
    require(feed != std::string_view::npos, "the error's line exists in the text", error);
    start = feed + 1;
  }
  const std::size_t end = text.find('\n', start);
  const std::size_t length = (end == std::string_view::npos ? text.size() : end) - start;
  require(line >= 1 && column <= length, "the error's column lies within its line", error);
}

// A reader's refusal of `text`: its line and column lie in the text, and a
// text that is valid JSON is refused only for what it means (or for nesting
// too deep), never as if its syntax were wrong.
inline void require_sound_rejection(std::string_view text, std::string_view error) {
  require_error_position(text, error);
  if (!nlohmann::json::accept(text) || text.starts_with("\xEF\xBB\xBF")) return;  // BOM: refused
  constexpr std::string_view kKinds[] = {"invalid type: ",  "invalid value: ",
                                         "invalid length ", "duplicate field `",
                                         "missing field `", "recursion limit exceeded"};
  for (std::string_view kind : kKinds) {
    if (error.starts_with(kind)) return;
  }
  broken("valid JSON is refused only for its meaning", error);
}

}  // namespace pavix::fuzz
