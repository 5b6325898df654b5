#pragma once
// Where a local content folder lives: the tool's own scheme and its one host.
// The scheme's registration, the folder's start URL, the sender check and the
// reply guard all spell it from here.
#include <string_view>

namespace pavix {

inline constexpr std::string_view kLocalScheme = "pavix";
// As location.origin spells it.
inline constexpr std::string_view kLocalOrigin = "pavix://localhost";
inline constexpr std::string_view kLocalSchemePrefix = "pavix://localhost/";

}  // namespace pavix
