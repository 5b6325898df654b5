#include "bridge/escapes.hpp"

namespace pavix {
namespace {

// Escapes bytes one at a time. Every byte escaped is ASCII, so UTF-8
// sequences pass through intact.
template <bool kLineBreaks>
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (kLineBreaks && c == '\n') {
      out += "\\n";
    } else if (kLineBreaks && c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_text(std::string_view text) { return escape<false>(text); }
std::string escape_data(std::string_view text) { return escape<true>(text); }

}  // namespace pavix
