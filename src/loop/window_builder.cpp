#include "loop/window_builder.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/contract_texts.hpp"
#include "base/posix_io.hpp"
#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"
#include "base/unicode_text.hpp"
#include "loop/screen_choice.hpp"

namespace pavix {

namespace {

// The first of pavix.ico and pavix.png beside the executable; when neither is
// there, the same in <exe dir>/../share/pavix, where an installed binary
// (P/bin/pavix) keeps its icon (P/share/pavix).
std::optional<std::filesystem::path> icon_file(const std::filesystem::path& exe_dir) {
  for (const auto& dir : {exe_dir, exe_dir.parent_path() / "share" / "pavix"}) {
    for (const char* name : {"pavix.ico", "pavix.png"}) {
      std::error_code ec;
      if (std::filesystem::exists(dir / name, ec)) return dir / name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Icons are small; a bigger file is not one.
constexpr std::size_t kMaxIconBytes = 16 << 20;

std::optional<IconPixels> load_icon(const std::string& path, Platform& platform) {
  // Only a regular file, read without waiting: a FIFO or a device would
  // otherwise hold up the start, or fill memory.
  auto bytes = read_regular_file(path, kMaxIconBytes);
  if (!bytes) {
    write_error_line(std::string(contract::kLoadIconFailed) + diagnostic_text(path) + ": " +
                     diagnostic_text(bytes.error()));
    return std::nullopt;
  }
  Result<IconPixels> decoded = platform.decode_icon(*bytes);
  if (decoded) return std::move(decoded).value();
  // It decoded, but to pixels a window icon cannot be made of.
  const bool unusable = decoded.error() == kUnsupportedPixelFormat;
  const std::string_view report = unusable ? contract::kCreateIconFailed : contract::kLoadIconFailed;
  write_error_line(std::string(report) + diagnostic_text(path) + ": " +
                   diagnostic_text(decoded.error()));
  return std::nullopt;
}

std::optional<IconPixels> select_icon(const MessageBoxOptions& options,
                                      const std::optional<std::filesystem::path>& exe_dir,
                                      Platform& platform) {
  if (options.icon) return load_icon(*options.icon, platform);
  if (auto file = exe_dir ? icon_file(*exe_dir) : std::nullopt) {
    // The warning line carries the path, and it must stay readable text.
    const std::string path = file->string();
    const std::string shown = is_valid_utf8(path) ? path : file->filename().string();
    if (auto icon = load_icon(shown, platform)) return icon;
  }
  return load_icon("pavix.ico", platform);
}

std::optional<IconPixels> select_icon(const MessageBoxOptions& options, Platform& platform) {
  return select_icon(options, options.icon ? std::nullopt : executable_dir(), platform);
}

Result<WindowAttributes> window_attributes(const MessageBoxOptions& options, Platform& platform) {
  WindowAttributes attrs;
  attrs.title = options.title;
  attrs.inner_width = options.size ? options.size->width : options.width;
  attrs.inner_height = options.size ? options.size->height : options.height;
  attrs.always_on_top = options.alwaysOnTop;
  attrs.fullscreen = options.fullscreen;
  if (options.pos) {
    std::vector<MonitorRect> monitors;
    if (options.pos->screen) {
      auto read = platform.monitors();
      if (!read) return fail(std::move(read).error());
      monitors = std::move(read).value();
    }
    auto choice = choose_screen_position(options.pos, monitors);
    if (choice.warning) write_error_line(*choice.warning);
    attrs.position = choice.position;
  }
  // After the screen choice, so its warning comes first on standard error.
  attrs.icon = select_icon(options, platform);
  return attrs;
}

}  // namespace pavix
