#pragma once
// The standard reason phrases of HTTP status codes (RFC 9110 section 15).
#include <string_view>

namespace pavix {

// The phrase of `status`, or "" for a code RFC 9110 names none for.
std::string_view reason_phrase(long status);

}  // namespace pavix
