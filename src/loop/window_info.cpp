/*
 * Lists the window menu's about and zoom entries and records a chosen entry into the shared
 * ABOUT_REQUESTED or ZOOM_REQUEST flag. It also turns a request into a page script: a zoom script
 * that reads the page's current zoom, or an alert that carries the window-info text.
 */
#include "loop/window_info.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "loop/window_menu_requests.hpp"

namespace pavix {
namespace {

// Separators carry id 0, and record_menu_command skips them, so an id of 0 never matches one.
constexpr MenuEntry separator() { return MenuEntry{true, 0, {}, 0, false}; }
constexpr MenuEntry zoom(int id, std::string_view label, std::int32_t request) {
  return MenuEntry{false, id, label, request, false};
}

// Ids must stay unique because record_menu_command acts on the first match. Reset Zoom and Zoom
// 100% share request 100, which zoom_script applies as a fixed '100%'.
constexpr std::array<MenuEntry, 13> MENU_ENTRIES{
    separator(),
    MenuEntry{false, 0x1000, "About pavix (Window Info)", 0, true},
    separator(),
    zoom(0x1001, "Zoom In\tCtrl++", kZoomInRequest),
    zoom(0x1002, "Zoom Out\tCtrl+-", kZoomOutRequest),
    zoom(0x1003, "Reset Zoom\tCtrl+0", 100),
    separator(),
    zoom(0x1010, "Zoom 50%", 50),
    zoom(0x1011, "Zoom 75%", 75),
    zoom(0x1012, "Zoom 100%", 100),
    zoom(0x1013, "Zoom 125%", 125),
    zoom(0x1014, "Zoom 150%", 150),
    zoom(0x1015, "Zoom 200%", 200),
};

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Two decimals whatever the process locale (GTK sets it from the user's).
std::string two_decimals(double value) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                       std::chars_format::fixed, 2);
  // On a conversion error, such as a value too large for the 64-byte buffer, the text falls back
  // to 0.00.
  if (ec != std::errc{}) return "0.00";
  return std::string(buf.data(), end);
}

}  // namespace

std::span<const MenuEntry> window_menu_entries() { return MENU_ENTRIES; }

bool record_menu_command(int id) {
  for (const MenuEntry& entry : MENU_ENTRIES) {
    if (entry.separator || entry.id != id) continue;
    if (entry.about) {
      ABOUT_REQUESTED.store(true);
    } else {
      // The request is stored as it stands: either a percent or one of the two step values.
      ZOOM_REQUEST.store(entry.zoom_request);
    }
    return true;
  }
  return false;
}

// A page may have written its zoom as a factor ("1.5") rather than as a
// percentage ("150%"); read either way, "1" is 100%, not 1%.
constexpr std::string_view kCurrentZoomPercent =
    "var zoomText = document.body.style.zoom, currentZoom = parseFloat(zoomText); "
    "if (!(currentZoom > 0)) currentZoom = 100; "
    "else if (!/%\\s*$/.test(zoomText)) currentZoom = currentZoom * 100; "
    "currentZoom = Math.round(currentZoom); ";

std::string zoom_script(std::int32_t request) {
  if (request == kZoomInRequest) {
    // Zoom in adds 25 points to the rounded percent, so a page whose zoom is '1.5' reads as 150
    // and becomes '175%'.
    return std::string(kCurrentZoomPercent) + "document.body.style.zoom = (currentZoom + 25) + '%';";
  }
  if (request == kZoomOutRequest) {
    // Zoom out stops at 25%: starting from 40% the result is max(25, 15) = 25.
    return std::string(kCurrentZoomPercent) +
           "document.body.style.zoom = Math.max(25, currentZoom - 25) + '%';";
  }
  // Any other request is taken as a literal percent, so 125 gives '125%'.
  return "document.body.style.zoom = '" + std::to_string(request) + "%';";
}

std::int32_t saturating_i32(double value) {
  // NaN gives 0, and a value past either int32 limit clamps to that limit. A zero scale factor (an
  // infinite quotient) therefore yields the limit and not an out-of-range cast.
  if (std::isnan(value)) return 0;
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(low)) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

std::string window_info_text(const WindowGeometry& g, std::string_view zoom_text,
                             std::optional<std::string> version) {
  const double scale = g.scale_factor;
  // Logical size is the physical size divided by the scale factor and truncated: 1920 at scale 1.5
  // gives 1280, and 1001 at 1.5 gives 667.
  const auto logical = [scale](std::uint32_t physical) {
    return std::to_string(saturating_i32(physical / scale));
  };
  std::string text = "pavix v" + version.value_or("unknown") + "\n\n";
  text += kPavixDescription;
  text += "\n\n";
  text += "Position: x=" + std::to_string(g.x) + ", y=" + std::to_string(g.y) + "\n";
  text += "Logical Size (API): " + logical(g.inner_width) + "x" + logical(g.inner_height) +
          " inner\n";
  text += "Physical Size (Screen): " + std::to_string(g.inner_width) + "x" +
          std::to_string(g.inner_height) + " inner\n";
  text += "Outer Size (Physical): " + std::to_string(g.outer_width) + "x" +
          std::to_string(g.outer_height) + "\n";
  text += "Outer Size (Logical): " + logical(g.outer_width) + "x" + logical(g.outer_height) +
          "\n\n";
  text += "Current Zoom: ";
  text += zoom_text;
  text += "\n";
  // A scale of 1.25 prints as '1.25 (125% DPI)'.
  text += "Scale Factor: " + two_decimals(scale) + " (" +
          std::to_string(saturating_i32(scale * 100)) + "% DPI)\n";
  text += std::string("Maximized: ") + bool_text(g.maximized) + "\n";
  text += std::string("Fullscreen: ") + bool_text(g.fullscreen) + "\n";
  text += std::string("Always On Top: ") + bool_text(g.always_on_top);
  return text;
}

std::string about_script(const std::string& text) {
  std::string script = "alert('";
  script.reserve(text.size() + 16);
  // Escapes each byte that would end the single-quoted literal or the line. Every other byte,
  // including the rest of any UTF-8 sequence, passes through unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\n': script += "\\n"; break;
      case '\r': script += "\\r"; break;
      case '\\': script += "\\\\"; break;
      case '\'': script += "\\'"; break;
      default:
        // U+2028 and U+2029 end a line in older script parsers.
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          script += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          script += c;
        }
    }
  }
  script += "')";
  return script;
}

}  // namespace pavix
