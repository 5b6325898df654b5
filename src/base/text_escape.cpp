#include "base/text_escape.hpp"

#include <cstdint>
#include <cstring>

#include "base/unicode_text.hpp"

namespace pavix {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ------------------------------------------------------------ JSON string

void append_json_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u00";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool json_needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Whether any of eight bytes needs an escape, tested on all of them at once:
// an HTTP body of megabytes is mostly plain text, and testing it a byte at a
// time took longer than everything else in building its reply.
bool any_needs_json_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Nonzero when a byte of `w` is below `limit` (limit <= 0x80).
  auto any_below = [](std::uint64_t w, std::uint64_t limit) {
    return (w - kOnes * limit) & ~w & kHighs;
  };
  return any_below(word, 0x20) | any_below(word ^ (kOnes * '"'), 1) |
         any_below(word ^ (kOnes * '\\'), 1);
}

// ------------------------------------------------------------ reply scripts

// Escapes bytes one at a time. Every byte escaped is ASCII, so UTF-8
// sequences pass through intact.
template <bool kLineBreaks>
std::string escape_single_quoted(std::string_view text) {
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

// ------------------------------------------------------------ standard error

void append_braced(std::string& out, std::string_view kind, unsigned value) {
  out += kind;
  out += '{';
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xF;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out += kHex[digit];
  }
  out += '}';
}

// Bytes a lead byte announces, 0 for one that cannot start a sequence.
std::size_t announced_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void append_diagnostic(std::string& out, std::string_view text, bool quoted) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      const std::size_t length = announced_length(byte);
      if (length == 0 || !is_valid_utf8(text.substr(at, length))) {
        append_braced(out, "\\x", byte);
        ++at;
        continue;
      }
      const auto second = static_cast<unsigned char>(text[at + 1]);
      if (byte == 0xC2 && second <= 0x9F) {
        append_braced(out, "\\u", second);  // a C1 control
      } else if (byte == 0xE2 && second == 0x80 &&
                 (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
        append_braced(out, "\\u", text[at + 2] == '\xA8' ? 0x2028 : 0x2029);
      } else {
        out.append(text.substr(at, length));
      }
      at += length;
      continue;
    }
    ++at;
    switch (byte) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      case '"':
      case '\\':
        if (quoted) out += '\\';
        out += static_cast<char>(byte);
        continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_braced(out, "\\u", byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t plain = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.size();
    if (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if (!any_needs_json_escape(word)) {
        at += 8;
        continue;
      }
      end = at + 8;
    }
    for (; at < end; ++at) {
      auto byte = static_cast<unsigned char>(text[at]);
      if (!json_needs_escape(byte)) continue;
      out.append(text.substr(plain, at - plain));
      append_json_escape(out, byte);
      plain = at + 1;
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string escape_text(std::string_view text) { return escape_single_quoted<false>(text); }
std::string escape_data(std::string_view text) { return escape_single_quoted<true>(text); }

std::string js_string_literal(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line inside a string in older script parsers.
    if (byte == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f || byte == '\'' || byte == '"' || byte == '&' ||
               byte == '<' || byte == '>') {
      // As \u escapes, these cannot end the string, the attribute or the
      // script element the literal stands in.
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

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

void append_diagnostic_text(std::string& out, std::string_view text) {
  append_diagnostic(out, text, false);
}

std::string diagnostic_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_diagnostic(out, text, false);
  return out;
}

std::string diagnostic_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_diagnostic(out, text, true);
  out += '"';
  return out;
}

}  // namespace pavix
