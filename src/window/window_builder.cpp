/*
 * Builds the window's starting attributes from the options: inner size, title, topmost and
 * fullscreen flags, a position chosen against the monitors, and an icon. Icons go through
 * gdk-pixbuf: load_icon decodes a file, to_rgba copies it into packed 8-bit RGBA rows, and
 * select_icon decides which file to try. Each failure writes one line to standard error and leaves
 * the icon empty instead of failing the window.
 */
#include "window/window_builder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/posix_io.hpp"
#include "base/diagnostics.hpp"
#include "base/unicode_text.hpp"
#include "window/screen_choice.hpp"

namespace pavix {

namespace {

// Lets PixbufPtr drop its reference on every return path.
struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

std::optional<IconPixels> to_rgba(GdkPixbuf* decoded) {
  // add_alpha gives a new four-channel pixbuf, with no colour made transparent.
  PixbufPtr rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return std::nullopt;
  IconPixels icon;
  icon.width = gdk_pixbuf_get_width(rgba.get());
  icon.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.reserve(static_cast<size_t>(icon.width) * icon.height * 4);
  // Rows are copied one by one because rowstride may exceed width times four; a 3-pixel row keeps
  // its 12 bytes and drops any padding.
  for (int y = 0; y < icon.height; ++y) {
    const guint8* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    icon.rgba.insert(icon.rgba.end(), row, row + icon.width * 4);
  }
  return icon;
}

}  // namespace

std::optional<IconPixels> load_icon(const std::string& path) {
  // Open first so a missing file reports the system's own text.
  if (std::ifstream probe(path, std::ios::binary); !probe) {
    write_error_line("Failed to load icon " + path + ": " + os_error_text(errno));
    return std::nullopt;
  }
  GError* error = nullptr;
  PixbufPtr decoded(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!decoded) {
    write_error_line("Failed to load icon " + path + ": " + (error ? error->message : "unknown"));
    // The GError is owned here and freed once its message is written.
    if (error) g_error_free(error);
    return std::nullopt;
  }
  auto icon = to_rgba(decoded.get());
  if (!icon) write_error_line("Failed to create icon from " + path + ": unsupported pixel format");
  return icon;
}

std::optional<IconPixels> select_icon(const MessageBoxOptions& options,
                                      const std::optional<std::filesystem::path>& exe_dir) {
  // An explicit icon option is the only file tried, with no fallback on failure.
  if (options.icon) return load_icon(*options.icon);
  if (exe_dir) {
    // The first file that exists is tried, .ico before .png; if it fails to load, the search stops
    // and pavix.ico relative to the working directory is tried.
    for (const char* name : {"pavix.ico", "pavix.png"}) {
      auto candidate = *exe_dir / name;
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec)) continue;
      // The warning line carries the path, and it must stay readable text.
      const std::string path = candidate.string();
      // A path that is not UTF-8 is loaded by its bare name, relative to the working directory.
      if (auto icon = load_icon(is_valid_utf8(path) ? path : name)) return icon;
      break;
    }
  }
  return load_icon("pavix.ico");
}

std::optional<IconPixels> select_icon(const MessageBoxOptions& options) {
  // The executable's folder is looked up only when no icon option is given.
  return select_icon(options, options.icon ? std::nullopt : executable_dir());
}

WindowAttributes window_attributes(const MessageBoxOptions& options, Platform& platform) {
  WindowAttributes attrs;
  attrs.title = options.title;
  // size, when given, wins over width and height.
  attrs.inner_width = options.size ? options.size->width : options.width;
  attrs.inner_height = options.size ? options.size->height : options.height;
  attrs.always_on_top = options.alwaysOnTop;
  attrs.fullscreen = options.fullscreen;
  if (options.pos) {
    std::vector<MonitorRect> monitors;
    // Monitors are queried only when the position names a screen; otherwise an empty list is
    // passed.
    if (options.pos->screen) monitors = platform.monitors();
    auto choice = choose_screen_position(options.pos, monitors);
    if (choice.warning) write_error_line(*choice.warning);
    attrs.position = choice.position;
  }
  // After the screen choice, so its warning comes first on standard error.
  attrs.icon = select_icon(options);
  return attrs;
}

}  // namespace pavix
