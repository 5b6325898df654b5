#pragma once
#include <string_view>

namespace pavix {

// Text of an asset file compiled into the binary (the page template and the
// built-in scripts), looked up by its file name. Throws std::out_of_range for
// a name that was not compiled in.
std::string_view asset(std::string_view name);

}  // namespace pavix
