#include "page/message_page.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "base/text_escape.hpp"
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

// Each line is a block of its own with dir="auto", so that a Hebrew or
// Arabic line runs (and wraps) right to left and a Latin line beside it
// left to right. CR LF and a lone CR are each one line break, as a reader
// of the text sees them. A final line break ends the last line, as it would
// in the text, and starts no empty one.
std::string page_content(const MessageBoxOptions& options) {
  if (options.html) return *options.html;
  if (!options.message) return {};
  const std::string text = replace_all(replace_all(*options.message, "\r\n", "\n"), "\r", "\n");
  std::string lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    lines += "<span class=\"pavix-line\" dir=\"auto\">";
    lines += line.empty() ? std::string("<br>") : escape_html(line);
    lines += "</span>";
    start = end + 1;
  }
  return "<pre style='font-family: monospace; white-space: pre-wrap; margin: 0;'>" + lines +
         "</pre>";
}

std::string button_row(const std::vector<std::string>& labels) {
  std::string row;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!row.empty()) row += kButtonSeparator;
    row += button_html(labels[i], i + 1 == labels.size());
  }
  return row;
}

std::string input_field(const MessageBoxOptions& options) {
  if (!options.allowInput) return {};
  return "<input type=\"text\" id=\"inputField\" dir=\"auto\" value=\"" +
         escape_html(options.defaultValue.value_or("")) + "\" placeholder=\"" +
         escape_html(options.inputPlaceholder.value_or("")) +
         "\" aria-labelledby=\"content\" autocomplete=\"off\" />";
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

std::string button_html(std::string_view label, bool is_default) {
  const std::string escaped = escape_html(label);
  std::string classes = is_ok_label(label) ? "ok-button" : "";
  if (!is_default) classes += classes.empty() ? "secondary" : " secondary";
  std::string out = "<button";
  if (!classes.empty()) out += " class=\"" + classes + "\"";
  // The literal holds no character that HTML decodes, so the attribute is
  // the literal itself.
  out += " onclick=\"sendResult(" + js_string_literal(label) + ")\">" + escaped + "</button>";
  return out;
}

std::string build_message_page(const MessageBoxOptions& options,
                               std::optional<std::int64_t> deadline_epoch_ms) {
  const std::string timeout = options.timeout ? std::to_string(*options.timeout) : "0";
  const std::pair<std::string_view, std::string> values[] = {
      {"{TITLE}", escape_html(options.title)},
      {"{CONTENT}", page_content(options)},
      {"{INPUT}", input_field(options)},
      {"{BUTTONS}", button_row(options.buttons)},
      {"{AUTO_SIZE}", std::string(flag(options.autoSize))},
      {"{FULLSCREEN}", std::string(flag(options.fullscreen))},
      {"{ESCAPE_CLOSES}", std::string(flag(options.escapeCloses))},
      {"{RESET}", std::string(flag(options.reset))},
      {"{ZOOM_PERCENT}", positional_decimal(options.zoom.value_or(100.0))},
      {"{TIMEOUT_SECONDS}", timeout},
      {"{DEADLINE_MS}", std::to_string(deadline_epoch_ms.value_or(0))},
      {"{WINDOW_KEYS}", std::string(asset("window_keys.js"))},
  };
  // One pass over the template only: a caller's text that holds a
  // placeholder's name is shown as written, never expanded.
  const std::string_view page_template = asset("message_page.html");
  std::string page;
  page.reserve(page_template.size() + 256);
  std::size_t pos = 0;
  for (auto open = page_template.find('{'); open != std::string_view::npos;
       open = page_template.find('{', open + 1)) {
    for (const auto& [name, value] : values) {
      if (page_template.compare(open, name.size(), name) != 0) continue;
      page.append(page_template, pos, open - pos);
      page += value;
      pos = open + name.size();
      break;
    }
    if (pos > open) open = pos - 1;
  }
  page.append(page_template, pos);
  return page;
}

}  // namespace pavix
