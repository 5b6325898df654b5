#pragma once
// Requests from the window menu, recorded where the menu command arrives and
// taken by the event loop on its next event (exchanged back to false / 0).
#include <atomic>
#include <cstdint>

namespace pavix {

// True once "About pavix (Window Info)" was chosen.
extern std::atomic<bool> ABOUT_REQUESTED;

// 0 none, 1 zoom in, 2 zoom out, any other value a zoom level in percent.
// A newer choice replaces one not yet taken.
extern std::atomic<std::int32_t> ZOOM_REQUEST;

}  // namespace pavix
