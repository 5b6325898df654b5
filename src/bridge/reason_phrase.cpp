/*
 * Maps an HTTP status code to its standard reason phrase by binary search over a constant table
 * kept in order of status. The order is checked at compile time, so a misplaced row stops the
 * build instead of making lookups quietly miss. Codes with no row, such as 306 or 418, give an
 * empty view.
 */
#include "bridge/reason_phrase.hpp"

#include <algorithm>
#include <iterator>

namespace pavix {
namespace {

// One table row; the text views a string literal, so the view handed back stays valid for the
// whole program.
struct Phrase {
  long status;
  std::string_view text;
};

// In order of status, for the search below.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

static_assert(std::is_sorted(std::begin(kPhrases), std::end(kPhrases),
                             [](const Phrase& a, const Phrase& b) { return a.status < b.status; }));

}  // namespace

std::string_view reason_phrase(long status) {
  // lower_bound finds the first row whose status is not below the asked one; for 306 that is the
  // row for 307.
  const auto it = std::lower_bound(std::begin(kPhrases), std::end(kPhrases), status,
                                   [](const Phrase& p, long s) { return p.status < s; });
  // A row that was found but holds another code, like 307 for 306, or a code past 505 that reaches
  // the end, both give "".
  return it != std::end(kPhrases) && it->status == status ? it->text : std::string_view();
}

}  // namespace pavix
