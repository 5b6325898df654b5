#include "bridge/http_request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pavix::http {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 9110 token: what may stand as a method or a header name.
bool is_token(std::string_view text) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The scheme of an absolute URL (RFC 3986: a letter, then letters, digits,
// "+", "-" or "."), or nothing for a relative one.
std::optional<std::string_view> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (!letter(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
    return std::nullopt;
  }
  return scheme;
}

bool is_http_scheme(std::string_view scheme) {
  return iequals(scheme, "http") || iequals(scheme, "https");
}

// Error texts are placed in reply scripts whose escape leaves line breaks
// alone; a URL is page input and must not carry one there.
std::string printable_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The page's headers as name/value pairs; a later name replaces an earlier
// one that differs only in case. Anything but an object of strings is
// ignored as a whole.
PageHeaders parse_page_headers(const std::string& headers_json) {
  const auto json = nlohmann::json::parse(headers_json, nullptr, false);
  if (!json.is_object()) return {};
  PageHeaders headers;
  for (const auto& item : json.items()) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const std::string& name = item.key();
    const auto& value = item.value();
    if (!value.is_string()) return {};
    const auto same = std::find_if(headers.begin(), headers.end(),
                                   [&](const auto& h) { return iequals(h.first, name); });
    if (same != headers.end()) headers.erase(same);
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

bool page_sets(const PageHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// "<url>: " naming what a failure concerns; nothing for an empty URL.
std::string url_prefix(std::string_view url) {
  return url.empty() ? std::string() : printable_url(url) + ": ";
}

// Only absolute http and https URLs are fetched. curl would take a URL
// without a scheme as plain HTTP (and "localhost:8080/x" as such a URL), so
// nothing without one reaches it.
Result<void> check_url(const std::string& url) {
  if (url.empty()) return fail("Bad URL: empty URL");
  const auto scheme = url_scheme(url);
  if (!scheme) {
    return fail(url_prefix(url) + "Bad URL: a relative URL, with no page to resolve it against");
  }
  if (!is_http_scheme(*scheme)) {
    return fail(url_prefix(url) + "Unknown Scheme: only http and https URLs are fetched");
  }
  if (url.compare(scheme->size() + 1, 2, "//") != 0) {
    return fail(url_prefix(url) + "Bad URL: no host");
  }
  return {};
}

}  // namespace pavix::http
