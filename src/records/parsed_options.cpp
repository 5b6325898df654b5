#include "records/parsed_options.hpp"

#include <cstdio>

namespace pavix {
namespace {

// A control character as \u{hex}; the two-byte C1 controls U+0080..U+009F
// are caught here too, so no label can break the line apart.
void append_code_escape(std::string& out, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", value);
  out += buffer;
}

void append_quoted_label(std::string& out, std::string_view label) {
  out += '"';
  for (std::size_t at = 0; at < label.size(); ++at) {
    auto byte = static_cast<unsigned char>(label[at]);
    auto next = at + 1 < label.size() ? static_cast<unsigned char>(label[at + 1]) : 0u;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == 0) {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_code_escape(out, byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      append_code_escape(out, next);
      ++at;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
}

}  // namespace

std::string parsed_options_line(const MessageBoxOptions& options) {
  std::string line = "Parsed options: title=" + options.title + ", buttons=[";
  for (std::size_t i = 0; i < options.buttons.size(); ++i) {
    if (i > 0) line += ", ";
    append_quoted_label(line, options.buttons[i]);
  }
  line += options.fullscreen ? "], fullscreen=true" : "], fullscreen=false";
  return line;
}

}  // namespace pavix
