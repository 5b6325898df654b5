#include "page/message_page.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "page/assets.hpp"

namespace pavix {
namespace {

constexpr std::string_view kButtonSeparator = "\n                ";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

bool is_ok_label(std::string_view label) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return label.size() == 2 && lower(label[0]) == 'o' && lower(label[1]) == 'k';
}

std::string page_content(const MessageBoxOptions& options) {
  if (options.html) return *options.html;
  if (!options.message) return {};
  return "<pre style='font-family: monospace; white-space: pre-wrap; margin: 0;'>" +
         replace_all(escape_html(*options.message), "\n", "<br>") + "</pre>";
}

std::string button_row(const std::vector<std::string>& labels) {
  std::string row;
  for (const auto& label : labels) {
    if (!row.empty()) row += kButtonSeparator;
    row += button_html(label);
  }
  return row;
}

std::string input_field(const MessageBoxOptions& options) {
  if (!options.allowInput) return {};
  return "<input type=\"text\" id=\"inputField\" value=\"" +
         escape_html(options.defaultValue.value_or("")) + "\" placeholder=\"" +
         escape_html(options.inputPlaceholder.value_or("")) + "\" />";
}

// Expands the shortest round-trip digits into plain positional notation, so
// that no value, however large or small, is written with an exponent.
std::string positional_decimal(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view scientific(buffer.data(), ec == std::errc{} ? end - buffer.data() : 0);
  auto e = scientific.find('e');
  if (e == std::string_view::npos) return std::string(scientific);  // inf, nan

  std::string sign;
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  // The decimal point goes after `point` digits.
  long point = 1L + exponent;
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (static_cast<std::size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string_view flag(bool on) { return on ? "true" : "false"; }

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string button_html(std::string_view label) {
  const std::string escaped = escape_html(label);
  const std::string_view css_class = is_ok_label(label) ? " class=\"ok-button\"" : "";
  std::string out = "<button";
  out += css_class;
  out += " onclick=\"sendResult('" + escaped + "')\">" + escaped + "</button>";
  return out;
}

std::string build_message_page(const MessageBoxOptions& options) {
  const std::string timeout = options.timeout ? std::to_string(*options.timeout) : "0";
  // Each step runs over the whole current text, so placeholders inside text
  // inserted by an earlier step are replaced too.
  std::string page(asset("message_page.html"));
  page = replace_all(page, "{TITLE}", options.title);
  page = replace_all(page, "{CONTENT}", page_content(options));
  page = replace_all(page, "{INPUT}", input_field(options));
  page = replace_all(page, "{BUTTONS}", button_row(options.buttons));
  page = replace_all(page, "{AUTO_SIZE}", flag(options.autoSize));
  page = replace_all(page, "{FULLSCREEN}", flag(options.fullscreen));
  page = replace_all(page, "{ESCAPE_CLOSES}", flag(options.escapeCloses));
  page = replace_all(page, "{RESET}", flag(options.reset));
  page = replace_all(page, "{ZOOM_PERCENT}", positional_decimal(options.zoom.value_or(100.0)));
  page = replace_all(page, "{DEFAULT_BUTTON}",
                     options.buttons.empty() ? std::string("Cancel") : options.buttons.front());
  page = replace_all(page, "{TIMEOUT_SECONDS}", timeout);
  return page;
}

}  // namespace pavix
