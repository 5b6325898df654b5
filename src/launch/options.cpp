/*
 * Turns the options JSON text into MessageBoxOptions. The text is first split into a vector of
 * events that a cursor walks. Each JsonRecordShape lists, for every member name, whether it is
 * required and a lambda that reads its value from the cursor into the record. Nested Size and
 * Position records are read the same way through read_size and read_position. parse_options notes
 * in a bitset which members appeared, so the title default is filled in only when the caller gave
 * none, and it turns any JsonReadError into a message carrying the position in the text.
 */
#include "launch/options.hpp"

#include "launch/json_reader.hpp"

namespace pavix {
namespace {

using Cursor = JsonEventCursor;

// The number after the type name equals the count of members flagged true: both width and height
// are required here.
const JsonRecordShape<Size, 2> kSizeShape{
    "struct Size",
    2,
    {{
        {"width", true, [](Size& s, Cursor& c) { s.width = read_json_i32(c); }},
        {"height", true, [](Size& s, Cursor& c) { s.height = read_json_i32(c); }},
    }}};

// Only x and y are required; screen may be left out.
const JsonRecordShape<Position, 3> kPositionShape{
    "struct Position",
    2,
    {{
        {"x", true, [](Position& p, Cursor& c) { p.x = read_json_i32(c); }},
        {"y", true, [](Position& p, Cursor& c) { p.y = read_json_i32(c); }},
        {"screen", false,
         [](Position& p, Cursor& c) { p.screen = read_json_optional(c, read_json_i32); }},
    }}};

Size read_size(Cursor& c) { return read_json_record(c, kSizeShape); }
Position read_position(Cursor& c) { return read_json_record(c, kPositionShape); }
// Reader for each optional text member, such as message, html, url and icon.
std::optional<std::string> read_text(Cursor& c) { return read_json_optional(c, read_json_string); }

using Options = MessageBoxOptions;

// In declaration order: the array form depends on it.
const JsonRecordShape<Options, 26> kOptionsShape{
    "struct MessageBoxOptions",
    0,
    {{
        {"title", false, [](Options& o, Cursor& c) { o.title = read_json_string(c); }},
        {"message", false, [](Options& o, Cursor& c) { o.message = read_text(c); }},
        {"html", false, [](Options& o, Cursor& c) { o.html = read_text(c); }},
        {"url", false, [](Options& o, Cursor& c) { o.url = read_text(c); }},
        {"size", false, [](Options& o, Cursor& c) { o.size = read_json_optional(c, read_size); }},
        {"width", false, [](Options& o, Cursor& c) { o.width = read_json_i32(c); }},
        {"height", false, [](Options& o, Cursor& c) { o.height = read_json_i32(c); }},
        {"pos", false, [](Options& o, Cursor& c) { o.pos = read_json_optional(c, read_position); }},
        {"buttons", false, [](Options& o, Cursor& c) { o.buttons = read_json_string_list(c); }},
        {"defaultValue", false, [](Options& o, Cursor& c) { o.defaultValue = read_text(c); }},
        {"inputPlaceholder", false,
         [](Options& o, Cursor& c) { o.inputPlaceholder = read_text(c); }},
        {"allowInput", false, [](Options& o, Cursor& c) { o.allowInput = read_json_bool(c); }},
        {"timeout", false,
         [](Options& o, Cursor& c) { o.timeout = read_json_optional(c, read_json_u64); }},
        {"autoSize", false, [](Options& o, Cursor& c) { o.autoSize = read_json_bool(c); }},
        {"alwaysOnTop", false, [](Options& o, Cursor& c) { o.alwaysOnTop = read_json_bool(c); }},
        {"fullscreen", false, [](Options& o, Cursor& c) { o.fullscreen = read_json_bool(c); }},
        {"zoom", false, [](Options& o, Cursor& c) { o.zoom = read_json_optional(c, read_json_f64); }},
        {"debug", false, [](Options& o, Cursor& c) { o.debug = read_json_bool(c); }},
        {"icon", false, [](Options& o, Cursor& c) { o.icon = read_text(c); }},
        {"dev", false, [](Options& o, Cursor& c) { o.dev = read_json_bool(c); }},
        {"escapeCloses", false, [](Options& o, Cursor& c) { o.escapeCloses = read_json_bool(c); }},
        {"reset", false, [](Options& o, Cursor& c) { o.reset = read_json_bool(c); }},
        {"initScript", false, [](Options& o, Cursor& c) { o.initScript = read_text(c); }},
        {"initScriptPath", false, [](Options& o, Cursor& c) { o.initScriptPath = read_text(c); }},
        {"service", false, [](Options& o, Cursor& c) { o.service = read_json_bool(c); }},
        {"contentDir", false, [](Options& o, Cursor& c) { o.contentDir = read_text(c); }},
    }}};

// Index of title in kOptionsShape, and so its bit in the supplied set of parse_options.
constexpr std::size_t kTitle = 0;

}  // namespace

OptionsOrError parse_options(std::string_view text) {
  std::vector<JsonEvent> events = read_json_events(text);
  JsonEventCursor cursor(events);
  // Filled by read_json_record, with one bit for each of the 26 members of kOptionsShape.
  std::bitset<26> supplied;
  try {
    MessageBoxOptions options = read_json_record(cursor, kOptionsShape, supplied);
    // Runs inside the try, so a failure here is reported like a bad member, before any default
    // title is made.
    cursor.finish();
    // Only now: the default title reads files.
    if (!supplied.test(kTitle)) options.title = "pavix " + lookup_version().value_or("unknown");
    return options;
  } catch (const JsonReadError& error) {
    // position_suffix turns the error's offset into a location within the original text, which
    // follows the description.
    return error.description + position_suffix(text, error.offset);
  }
}

}  // namespace pavix
