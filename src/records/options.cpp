#include "records/options.hpp"

#include "base/json_reader.hpp"
#include "records/version_lookup.hpp"

namespace pavix {
namespace {

using Cursor = JsonEventCursor;

const JsonRecordShape<Size, 2> kSizeShape{
    "struct Size",
    2,
    {{
        {"width", true, json_field<&Size::width, read_json_i32>},
        {"height", true, json_field<&Size::height, read_json_i32>},
    }}};

const JsonRecordShape<Position, 3> kPositionShape{
    "struct Position",
    2,
    {{
        {"x", true, json_field<&Position::x, read_json_i32>},
        {"y", true, json_field<&Position::y, read_json_i32>},
        {"screen", false, json_field<&Position::screen, read_json_optional<read_json_i32>>},
    }}};

JsonTask<Size> read_size(Cursor& c) { return read_json_record(c, kSizeShape); }
JsonTask<Position> read_position(Cursor& c) { return read_json_record(c, kPositionShape); }
JsonTask<std::optional<std::string>> read_text(Cursor& c) {
  return read_json_optional<read_json_string>(c);
}

using Options = MessageBoxOptions;

// In declaration order: the array form depends on it.
const JsonRecordShape<Options, 28> kOptionsShape{
    "struct MessageBoxOptions",
    0,
    {{
        {"title", false, json_field<&Options::title, read_json_string>},
        {"message", false, json_field<&Options::message, read_text>},
        {"html", false, json_field<&Options::html, read_text>},
        {"url", false, json_field<&Options::url, read_text>},
        {"size", false, json_field<&Options::size, read_json_optional<read_size>>},
        {"width", false, json_field<&Options::width, read_json_i32>},
        {"height", false, json_field<&Options::height, read_json_i32>},
        {"pos", false, json_field<&Options::pos, read_json_optional<read_position>>},
        {"buttons", false, json_field<&Options::buttons, read_json_string_list>},
        {"defaultValue", false, json_field<&Options::defaultValue, read_text>},
        {"inputPlaceholder", false, json_field<&Options::inputPlaceholder, read_text>},
        {"allowInput", false, json_field<&Options::allowInput, read_json_bool>},
        {"timeout", false, json_field<&Options::timeout, read_json_optional<read_json_u64>>},
        {"autoSize", false, json_field<&Options::autoSize, read_json_bool>},
        {"alwaysOnTop", false, json_field<&Options::alwaysOnTop, read_json_bool>},
        {"fullscreen", false, json_field<&Options::fullscreen, read_json_bool>},
        {"zoom", false, json_field<&Options::zoom, read_json_optional<read_json_f64>>},
        {"debug", false, json_field<&Options::debug, read_json_bool>},
        {"icon", false, json_field<&Options::icon, read_text>},
        {"dev", false, json_field<&Options::dev, read_json_bool>},
        {"escapeCloses", false, json_field<&Options::escapeCloses, read_json_bool>},
        {"reset", false, json_field<&Options::reset, read_json_bool>},
        {"initScript", false, json_field<&Options::initScript, read_text>},
        {"initScriptPath", false, json_field<&Options::initScriptPath, read_text>},
        {"service", false, json_field<&Options::service, read_json_bool>},
        {"contentDir", false, json_field<&Options::contentDir, read_text>},
        {"fallback", false, json_field<&Options::fallback, read_text>},
        {"navigationOrigins", false,
         json_field<&Options::navigationOrigins, read_json_optional<read_json_string_list>>},
    }}};

constexpr std::size_t kTitle = 0;

}  // namespace

OptionsOrError parse_options(std::string_view text) {
  JsonEventCursor cursor;
  std::bitset<28> supplied;
  try {
    MessageBoxOptions options =
        read_json_text(text, cursor, read_json_record(cursor, kOptionsShape, supplied));
    // Only now: the default title reads files.
    if (!supplied.test(kTitle)) options.title = "pavix " + pavix_version();
    return options;
  } catch (const JsonReadError& error) {
    return error.description + position_suffix(text, error.offset);
  }
}

}  // namespace pavix
