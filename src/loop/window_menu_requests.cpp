/*
 * Holds the two menu requests, both starting with nothing requested.
 */
#include "loop/window_menu_requests.hpp"

namespace pavix {

std::atomic<bool> ABOUT_REQUESTED{false};
std::atomic<std::int32_t> ZOOM_REQUEST{0};

}  // namespace pavix
