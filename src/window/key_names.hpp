#pragma once
// Names of physical keys as pages know them (KeyboardEvent.code).
#include <string_view>

namespace pavix {

// The code name of an X11 hardware key code (the evdev code + 8), e.g. 9 →
// "Escape", 38 → "KeyA". "Unidentified" for a code outside the table.
std::string_view key_code_name(unsigned hardware_keycode);

}  // namespace pavix
