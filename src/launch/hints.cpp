/*
 * Composes the one-line hints printed after fatal startup reports. display_hint names whichever
 * display variables are set, web_view_hint chooses between a contentDir and a url explanation, and
 * timeout_hint states the longest accepted time-out.
 */
#include "launch/hints.hpp"

#include <filesystem>
#include <system_error>

namespace pavix {

namespace {

// A null pointer and an empty value both count as unset.
bool is_set(const char* value) { return value && *value; }

// RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
bool has_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return false;
  for (char c : url.substr(1, colon - 1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string current_folder() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  // A readable phrase stands in for the path when current_path fails, so the hint still reads as a
  // sentence.
  return ec ? std::string("the current folder") : here.string();
}

}  // namespace

std::string display_hint(const char* display, const char* wayland) {
  if (!is_set(display) && !is_set(wayland)) {
    return "no display is named: set DISPLAY for an X server (DISPLAY=:0) or WAYLAND_DISPLAY "
           "for a Wayland compositor (WAYLAND_DISPLAY=wayland-0), as in the desktop session";
  }
  // With DISPLAY=":1" and WAYLAND_DISPLAY="wayland-0" this yields "DISPLAY=:1 and
  // WAYLAND_DISPLAY=wayland-0".
  std::string named = is_set(display) ? "DISPLAY=" + std::string(display) : "";
  if (is_set(wayland)) {
    named += (named.empty() ? "" : " and ") + std::string("WAYLAND_DISPLAY=") + wayland;
  }
  return "no display answers at " + named +
         ": set DISPLAY to a running X server or WAYLAND_DISPLAY to a running Wayland "
         "compositor (under no desktop at all, xvfb-run gives one)";
}

std::string web_view_hint(const MessageBoxOptions& options, std::string_view error) {
  // This case is checked first: with contentDir set, url is a start file inside the folder, not an
  // address, so a missing scheme is expected there.
  if (options.url && options.contentDir && error.starts_with("contentDir ")) {
    return "`contentDir` names the folder the web app is served from; a relative path is "
           "taken from the folder pavix starts in (" + current_folder() + ")";
  }
  if (options.url && !options.contentDir && !has_scheme(*options.url)) {
    return "`url` takes an http://, https:// or file:// address (file:///home/me/page.html); "
           "for a web app in a local folder, give the folder as `contentDir` and the start "
           "file as `url`";
  }
  return {};
}

std::string timeout_hint() {
  return "`timeout` takes at most " + std::to_string(kLongestTimeoutSeconds) +
         " seconds (about 285 years); leave it out for no time-out";
}

}  // namespace pavix
