#pragma once
// The result record: written once on standard output, and read from pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace pavix {

struct DebugInfo {
  std::string html;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool autoSize = false;
};

struct MessageBoxResult {
  std::string button;
  std::optional<std::string> value;
  std::optional<nlohmann::json> form;  // objects keep names in ascending byte order
  std::optional<bool> closed;
  std::optional<bool> dismissed;
  std::optional<bool> timeout;
  std::optional<DebugInfo> debug;
};

// Compact JSON text of the record, without the line feed.
std::string result_to_json(const MessageBoxResult& result);

// Reads a page's message as a result record, or returns the rejection text.
Result<MessageBoxResult> parse_result(std::string_view text);

// A readable dump of all seven members, for the diagnostic line.
std::string describe_result(const MessageBoxResult& result);

// Writes the record plus "\n" to standard output in one write and flushes.
void write_result_line(const MessageBoxResult& result);

}  // namespace pavix
