#pragma once
// What a page asks a fetch for, checked before any of it reaches the HTTP
// client: the URL, the method and the headers; and HTTP's text rules, which
// the response's header lines follow too.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace pavix::http {

std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Without the blanks (space, tab, CR, LF) at either end.
std::string_view trim(std::string_view text);
// RFC 9110 token: what may stand as a method or a header name.
bool is_token(std::string_view text);
// Free of CR, LF and NUL.
bool is_field_value(std::string_view text);

// The scheme of an absolute URL, or nothing for a relative one.
std::optional<std::string_view> url_scheme(std::string_view url);
bool is_http_scheme(std::string_view scheme);
// The URL with its control characters percent-encoded, fit for an error text.
std::string printable_url(std::string_view url);
// "<url>: " naming what a failure concerns; nothing for an empty URL.
std::string url_prefix(std::string_view url);
// Fails, saying why the URL is not fetched, unless it is an absolute http
// or https URL with a host.
Result<void> check_url(const std::string& url);

using PageHeaders = std::vector<std::pair<std::string, std::string>>;
// The page's headers as name/value pairs (a JSON object of strings); a
// later name replaces an earlier one that differs only in case. Anything
// else is ignored as a whole.
PageHeaders parse_page_headers(const std::string& headers_json);
// Whether the page set the header, in any case.
bool page_sets(const PageHeaders& headers, std::string_view name);

}  // namespace pavix::http
