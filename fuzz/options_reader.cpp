// The options reader on arbitrary text. It must give either a complete record
// or an error naming a real place in the text (and, for a text that is valid
// JSON, a reason of meaning, not of syntax); a record it accepts must be
// one JSON value whose members (as an independent JSON parser reads them)
// are exactly what the record holds, and every member the text left out must
// hold its default.
#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "records/options.hpp"

using nlohmann::json;
using pavix::MessageBoxOptions;
using pavix::fuzz::require;

namespace {

// JSON null stands for an absent optional text, so it matches only an empty record field; any
// other value must be a string equal to the held one.
bool same_text(const json& v, const std::optional<std::string>& held) {
  return v.is_null() ? !held : (v.is_string() && held == v.get<std::string>());
}

bool same_i32(const json& v, std::int32_t held) {
  return v.is_number_integer() && v.get<std::int64_t>() == held;
}

bool same_bool(const json& v, bool held) { return v.is_boolean() && v.get<bool>() == held; }

// A size comes either as a two-element array [width, height] or as an object with width and height
// members; null must leave the record's size empty.
bool same_size(const json& v, const std::optional<pavix::Size>& held) {
  if (v.is_null()) return !held;
  if (!held) return false;
  if (v.is_array()) return v.size() == 2 && same_i32(v[0], held->width) && same_i32(v[1], held->height);
  return v.is_object() && same_i32(v.at("width"), held->width) &&
         same_i32(v.at("height"), held->height);
}

// A null pointer means the position gave no screen: a two-element array, or an object without a
// "screen" member.
bool same_screen(const json* v, const std::optional<std::int32_t>& held) {
  if (!v || v->is_null()) return !held;
  return held && same_i32(*v, *held);
}

// The array form is [x, y] or [x, y, screen]; any other length, or a value that is neither array,
// object nor null, fails.
bool same_position(const json& v, const std::optional<pavix::Position>& held) {
  if (v.is_null()) return !held;
  if (!held) return false;
  if (v.is_array()) {
    return (v.size() == 2 || v.size() == 3) && same_i32(v[0], held->x) && same_i32(v[1], held->y) &&
           same_screen(v.size() == 3 ? &v[2] : nullptr, held->screen);
  }
  if (!v.is_object()) return false;
  auto screen = v.find("screen");
  return same_i32(v.at("x"), held->x) && same_i32(v.at("y"), held->y) &&
         same_screen(screen == v.end() ? nullptr : &*screen, held->screen);
}

// Order and count must both agree, and every element must be a string; navigationOrigins reuses
// this comparison.
bool same_buttons(const json& v, const std::vector<std::string>& held) {
  if (!v.is_array() || v.size() != held.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!v[i].is_string() || v[i].get<std::string>() != held[i]) return false;
  }
  return true;
}

// Only non-negative whole numbers parse as unsigned, so 5 matches a held 5 while -5 or 5.0 never
// match any held timeout.
bool same_timeout(const json& v, const std::optional<std::uint64_t>& held) {
  if (v.is_null()) return !held;
  return held && v.is_number_unsigned() && v.get<std::uint64_t>() == *held;
}

// Any number is compared as a double, so both 2 and 2.0 match a held 2.0.
bool same_zoom(const json& v, const std::optional<double>& held) {
  if (v.is_null()) return !held;
  return held && v.is_number() && v.get<double>() == *held;
}

// The name is the key in the object form; the member's index in the table is its position in the
// array form.
struct Member {
  std::string_view name;
  // Compares a supplied value with the record; `nullptr` means not supplied.
  std::function<bool(const json*, const MessageBoxOptions&)> holds;
};

// Member table in declaration order (the array form's order).
Member text_member(std::string_view name, std::optional<std::string> MessageBoxOptions::*field) {
  // An absent member must leave the optional text empty.
  return {name, [field](const json* v, const MessageBoxOptions& o) {
            return v ? same_text(*v, o.*field) : !(o.*field);
          }};
}

// An absent member must leave the field at the given default, which is true only for escapeCloses.
Member bool_member(std::string_view name, bool MessageBoxOptions::*field, bool fallback) {
  return {name, [field, fallback](const json* v, const MessageBoxOptions& o) {
            return v ? same_bool(*v, o.*field) : o.*field == fallback;
          }};
}

const std::array<Member, 28>& members() {
  using O = MessageBoxOptions;
  static const std::array<Member, 28> table{{
      {"title",
       [](const json* v, const O& o) {
         // A missing title is only required to begin with "pavix ", not to equal one fixed text.
         return v ? v->is_string() && v->get<std::string>() == o.title
                  : o.title.starts_with("pavix ");
       }},
      text_member("message", &O::message),
      text_member("html", &O::html),
      text_member("url", &O::url),
      {"size", [](const json* v, const O& o) { return v ? same_size(*v, o.size) : !o.size; }},
      {"width", [](const json* v, const O& o) { return v ? same_i32(*v, o.width) : o.width == 600; }},
      {"height",
       [](const json* v, const O& o) { return v ? same_i32(*v, o.height) : o.height == 400; }},
      {"pos", [](const json* v, const O& o) { return v ? same_position(*v, o.pos) : !o.pos; }},
      {"buttons",
       [](const json* v, const O& o) {
         // With no buttons supplied the record holds a single "OK" button.
         return v ? same_buttons(*v, o.buttons) : o.buttons == std::vector<std::string>{"OK"};
       }},
      text_member("defaultValue", &O::defaultValue),
      text_member("inputPlaceholder", &O::inputPlaceholder),
      bool_member("allowInput", &O::allowInput, false),
      {"timeout",
       [](const json* v, const O& o) { return v ? same_timeout(*v, o.timeout) : !o.timeout; }},
      bool_member("autoSize", &O::autoSize, false),
      bool_member("alwaysOnTop", &O::alwaysOnTop, false),
      bool_member("fullscreen", &O::fullscreen, false),
      {"zoom", [](const json* v, const O& o) { return v ? same_zoom(*v, o.zoom) : !o.zoom; }},
      bool_member("debug", &O::debug, false),
      text_member("icon", &O::icon),
      bool_member("dev", &O::dev, false),
      bool_member("escapeCloses", &O::escapeCloses, true),
      bool_member("reset", &O::reset, false),
      text_member("initScript", &O::initScript),
      text_member("initScriptPath", &O::initScriptPath),
      bool_member("service", &O::service, false),
      text_member("contentDir", &O::contentDir),
      text_member("fallback", &O::fallback),
      {"navigationOrigins",
       [](const json* v, const O& o) {
         // Here a null is handled like an absent member, so both require an empty record field.
         return v && !v->is_null() ? o.navigationOrigins && same_buttons(*v, *o.navigationOrigins)
                                   : !o.navigationOrigins;
       }},
  }};
  return table;
}

void require_record_matches(const json& value, const MessageBoxOptions& options) {
  const auto& table = members();
  if (value.is_array()) {
    // An array longer than the table is a failure, not just ignored.
    require(value.size() <= table.size(), "the array form has at most one element per member");
    for (std::size_t i = 0; i < table.size(); ++i) {
      // Elements past the array's end are checked as unsupplied, so a two-element array checks
      // title and message against its values and every later member against its default.
      require(table[i].holds(i < value.size() ? &value[i] : nullptr, options),
              "the record holds the array element of each member", table[i].name);
    }
    return;
  }
  // Any other top-level value that the reader accepts, such as a bare number or string, fails
  // here.
  require(value.is_object(), "only an object or an array is read as the record");
  for (const auto& member : table) {
    auto it = value.find(std::string(member.name));
    // Only the table's names are looked up, so unknown keys in the object are never checked.
    require(member.holds(it == value.end() ? nullptr : &*it, options),
            "the record holds each member's value or its default", member.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pavix::fuzz::as_text(data, size);
  const auto parsed = pavix::parse_options(text);
  if (!parsed) {
    pavix::fuzz::require_sound_rejection(text, parsed.error());
    return 0;
  }
  // With exceptions turned off, invalid text gives a discarded value instead of throwing, which
  // the next check turns into a failure.
  const json value = json::parse(text, nullptr, false);
  require(!value.is_discarded(), "an accepted text is one JSON value");
  require_record_matches(value, parsed.value());
  return 0;
}
