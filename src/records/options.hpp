#pragma once
// The options record a caller writes on standard input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"

namespace pavix {

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::int32_t> screen;
};

// Member order is the order of the array form; keep it.
struct MessageBoxOptions {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> html;
  std::optional<std::string> url;
  std::optional<Size> size;
  std::int32_t width = 600;
  std::int32_t height = 400;
  std::optional<Position> pos;
  std::vector<std::string> buttons{"OK"};
  std::optional<std::string> defaultValue;
  std::optional<std::string> inputPlaceholder;
  bool allowInput = false;
  std::optional<std::uint64_t> timeout;
  bool autoSize = false;
  bool alwaysOnTop = false;
  bool fullscreen = false;
  std::optional<double> zoom;
  bool debug = false;
  std::optional<std::string> icon;
  bool dev = false;
  bool escapeCloses = true;
  bool reset = false;
  std::optional<std::string> initScript;
  std::optional<std::string> initScriptPath;
  bool service = false;
  std::optional<std::string> contentDir;
  std::optional<std::string> fallback;
  std::optional<std::vector<std::string>> navigationOrigins;
};


// What a person reading standard error is told besides the reader's own
// words: a warning line for each member skipped as unknown, and for a
// rejected text one line on what to change.
struct OptionsNotes {
  std::vector<std::string> warnings;
  std::string hint;  // without its "hint: "; empty when there is nothing to add
};

// The complete record (defaults filled in, default title included), or the
// reader's error description ending in " at line L column C".
Result<MessageBoxOptions> parse_options(std::string_view text, OptionsNotes* notes = nullptr);

// The longest `timeout`, in seconds (about 285 years): any deadline up to it
// can be held on the clock, a longer one is a startup failure.
inline constexpr std::uint64_t kLongestTimeoutSeconds = 9'000'000'000;

}  // namespace pavix
