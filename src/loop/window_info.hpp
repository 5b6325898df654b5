#pragma once
// Texts behind the window menu: the menu entries, the zoom scripts and the
// window-information dialog. Pure; the window layer reads the geometry and
// evaluates the scripts in the page.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace pavix {

inline constexpr std::int32_t kZoomInRequest = 1;
inline constexpr std::int32_t kZoomOutRequest = 2;

// Asked of the page for the "Current Zoom" line; kDefaultZoomText stands in
// when the page gives no value.
inline constexpr std::string_view kZoomQueryScript = "document.body.style.zoom || '100%'";
inline constexpr std::string_view kDefaultZoomText = "100%";

// Line 3 of the information text.
inline constexpr std::string_view kPavixDescription =
    "A native window with a web view, answering scripts on standard output.";

struct MenuEntry {
  bool separator = false;
  int id = 0;                     // command identifier; 0 for a separator
  std::string_view label;         // "\t" precedes the shortcut hint
  std::int32_t zoom_request = 0;  // value for ZOOM_REQUEST, 0 when none
  bool about = false;             // sets ABOUT_REQUESTED
};

// The thirteen entries appended to the window menu, in order.
std::span<const MenuEntry> window_menu_entries();

// Records the request of the command `id` in ABOUT_REQUESTED or
// ZOOM_REQUEST. False (nothing recorded) for an id that is not a command.
bool record_menu_command(int id);

// The script applying a zoom request: 1 zoom in, 2 zoom out, any other value
// a fixed level in percent.
std::string zoom_script(std::int32_t request);

// Truncation toward zero, saturating at the int32 bounds; NaN gives 0.
std::int32_t saturating_i32(double value);

// The fifteen lines of the window information, joined by "\n".
std::string window_info_text(const WindowGeometry& geometry, std::string_view zoom_text,
                             std::optional<std::string> version);

// "alert('...')" showing `text`; line feeds become "\n" escapes, and quotes
// and backslashes are escaped so that no part of the text ends the string.
std::string about_script(const std::string& text);

}  // namespace pavix
