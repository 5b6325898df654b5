/*
 * Builds the one-line diagnostic summary of parsed options; the title is written as it stands, and
 * each button label goes through diagnostic_quoted.
 */
#include "records/parsed_options.hpp"

#include "base/text_escape.hpp"

namespace pavix {

std::string parsed_options_line(const MessageBoxOptions& options) {
  std::string line = "Parsed options: title=" + options.title + ", buttons=[";
  for (std::size_t i = 0; i < options.buttons.size(); ++i) {
    if (i > 0) line += ", ";
    line += diagnostic_quoted(options.buttons[i]);
  }
  line += options.fullscreen ? "], fullscreen=true" : "], fullscreen=false";
  return line;
}

}  // namespace pavix
