// The message page built from arbitrary options records. Whatever the caller's
// texts hold, the page keeps the template's own structure: every part of the
// template between its placeholders appears, in order; the title stays text
// inside its element; a message stays text inside its block; each button's
// handler literal reads back (by an independent reader of script string
// literals) to exactly its label, and so does the button's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "page/assets.hpp"
#include "page/message_page.hpp"
#include "records/options.hpp"

using pavix::fuzz::require;

namespace {

// The template's text between its placeholders ("{" capitals "}").
std::vector<std::string_view> fixed_parts(std::string_view page_template) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t open = page_template.find('{'); open != std::string_view::npos;
       open = page_template.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < page_template.size() &&
           ((page_template[end] >= 'A' && page_template[end] <= 'Z') || page_template[end] == '_')) {
      ++end;
    }
    if (end == open + 1 || end >= page_template.size() || page_template[end] != '}') continue;
    parts.push_back(page_template.substr(start, open - start));
    start = end + 1;
    open = end;
  }
  parts.push_back(page_template.substr(start));
  return parts;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A single-quoted script literal starting at `at`, read as a script engine
// reads one; `at` ends after its closing quote. Nothing for a literal that
// does not end on its line.
std::optional<std::string> read_literal(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '\'') return std::nullopt;
  std::string out;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\'') {
      ++at;
      return out;
    }
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= text.size()) return std::nullopt;
    const char e = text[at];
    if (e == 'u' && at + 4 < text.size()) {
      const std::string hex(text.substr(at + 1, 4));
      if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
      append_utf8(out, static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
      at += 4;
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else {
      out += e;
    }
  }
  return std::nullopt;
}

std::string html_unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

void require_structure(const std::string& page) {
  std::size_t from = 0;
  for (std::string_view part : fixed_parts(pavix::asset("message_page.html"))) {
    const std::size_t at = page.find(part, from);
    require(at != std::string::npos, "every fixed part of the template is in the page, in order",
            part.substr(0, 80));
    from = at + part.size();
  }
}

void require_buttons(const std::string& page, const std::vector<std::string>& labels) {
  constexpr std::string_view kHandler = "onclick=\"sendResult(";
  std::size_t at = page.find("<div id=\"buttons\">");
  require(at != std::string::npos, "the page has its button row");
  for (const std::string& label : labels) {
    at = page.find(kHandler, at);
    require(at != std::string::npos, "each label has its button");
    at += kHandler.size();
    const auto literal = read_literal(page, at);
    require(literal.has_value(), "a handler's literal ends on its line");
    require(*literal == label, "a handler's literal reads back to the label", label);
    require(page.compare(at, 3, ")\">") == 0, "the handler ends right after its literal", label);
    at += 3;
    const std::size_t close = page.find("</button>", at);
    require(close != std::string::npos, "each button is closed");
    require(html_unescaped(std::string_view(page).substr(at, close - at)) == label,
            "a button's text reads back to the label", label);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = pavix::parse_options(pavix::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const pavix::MessageBoxOptions* options = &parsed.value();
  const std::string page = pavix::build_message_page(*options, 1700000000000);
  require_structure(page);

  const std::size_t title = page.find("<title>") + 7;
  const std::size_t title_end = page.find("</title>", title);
  require(page.find('<', title) == title_end, "the title is text inside its element");
  require(html_unescaped(std::string_view(page).substr(title, title_end - title)) == options->title,
          "the title element reads back to the title");

  if (!options->html && options->message) {
    constexpr std::string_view kOpen = "<pre style=";
    const std::size_t pre = page.find(kOpen);
    const std::size_t text = page.find('>', pre) + 1;
    const std::size_t end = page.find("</pre>", text);
    // One block per line, each its own direction; an empty line is a <br>.
    const std::string block(std::string_view(page).substr(text, end - text));
    constexpr std::string_view kLineOpen = "<span class=\"pavix-line\" dir=\"auto\">";
    constexpr std::string_view kLineClose = "</span>";
    std::string shown;
    for (std::size_t at = 0; at < block.size();) {
      require(block.compare(at, kLineOpen.size(), kLineOpen) == 0, "a message is lines of text");
      const std::size_t close = block.find(kLineClose, at);
      require(close != std::string::npos, "each line of a message ends");
      std::string line = block.substr(at + kLineOpen.size(), close - at - kLineOpen.size());
      if (line == "<br>") line.clear();
      require(line.find('<') == std::string::npos, "a message is text inside its block");
      if (at > 0) shown += '\n';
      shown += line;
      at = close + kLineClose.size();
    }
    std::string lines = options->message.value();
    for (std::size_t cr = lines.find('\r'); cr != std::string::npos; cr = lines.find('\r', cr)) {
      const bool pair = cr + 1 < lines.size() && lines[cr + 1] == '\n';
      lines.replace(cr, pair ? 2 : 1, "\n");
    }
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();  // a last line feed draws nothing
    require(html_unescaped(shown) == lines, "the message block reads back to the message");
  }
  // The caller's own html may hold a button row of its own, ahead of the
  // real one; only without it is the first row the page's.
  if (!options->html) require_buttons(page, options->buttons);
  return 0;
}
