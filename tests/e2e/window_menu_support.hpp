#pragma once
// Keys sent straight to a window as synthetic X events, for the window menu
// tests. Window managers keep the real Alt+Space for their own menu, so it
// would never reach the window; keys sent this way go to that window
// whichever window has the focus, and do not disturb other windows.
// GDK reads synthetic key events only with core device events, so the window's
// process must run with GDK_CORE_DEVICE_EVENTS=1.
#include <string>
#include <vector>

namespace pavix::e2e {

// Each key is a key symbol name, with "alt+" before it for Alt: "alt+space",
// "Down", "Return". False when libX11 or the display cannot be had.
bool send_synthetic_keys(const std::string& window_id, const std::vector<std::string>& keys);

}  // namespace pavix::e2e
