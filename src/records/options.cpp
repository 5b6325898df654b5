/*
 * Reads the options record a caller writes on standard input and builds the warnings and hints
 * shown beside a rejection. Three shapes list each record's members with a reader and a "takes"
 * text: the options record, plus the nested size and position records. parse_options runs the
 * options shape over a JSON cursor. It fills the default title only when the text gave none, and
 * turns each skipped unknown member into a warning. On a JsonReadError it picks one hint line and
 * returns the error text with its position. The hint helpers find a record's member list by shape
 * name or owner, and suggest the closest known name for a misspelt one.
 */
#include "records/options.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text_escape.hpp"
#include "base/unicode_text.hpp"
#include "records/version_lookup.hpp"

namespace pavix {
namespace {

using Cursor = JsonEventCursor;

// Shared "takes" texts; member_hint appends a member's text after " takes ", so they must read as
// the end of that sentence.
constexpr std::string_view kInteger = "an integer from -2147483648 to 2147483647";
constexpr std::string_view kText = "a string, or null";
constexpr std::string_view kFlag = "true or false";
constexpr std::string_view kTimeout =
    "whole seconds, an integer from 0 to 9000000000 (about 285 years), or null for none";
// Ties the hint to kLongestTimeoutSeconds: changing the limit without changing the hint text stops
// the build.
static_assert(kTimeout.find("9000000000") != std::string_view::npos &&
                  kLongestTimeoutSeconds == 9'000'000'000,
              "the hint states the limit");

// Its `expected` text "struct Size" is one of the names record_named matches, through members_of,
// when a warning or error path names this record.
const JsonRecordShape<Size, 2> kSizeShape{
    "struct Size",
    2,
    {{
        {"width", true, json_field<&Size::width, read_json_i32>, kInteger},
        {"height", true, json_field<&Size::height, read_json_i32>, kInteger},
    }}};

// Three members, where `screen` also takes null through read_json_optional and stays empty then.
const JsonRecordShape<Position, 3> kPositionShape{
    "struct Position",
    2,
    {{
        {"x", true, json_field<&Position::x, read_json_i32>, kInteger},
        {"y", true, json_field<&Position::y, read_json_i32>, kInteger},
        {"screen", false, json_field<&Position::screen, read_json_optional<read_json_i32>>,
         "an integer, or null"},
    }}};

// Wraps a shape as a plain reader function so it can be a template argument of read_json_optional,
// which lets `size` and `pos` be null.
JsonTask<Size> read_size(Cursor& c) { return read_json_record(c, kSizeShape); }
JsonTask<Position> read_position(Cursor& c) { return read_json_record(c, kPositionShape); }
// A string, or null for an empty optional: the reader behind every kText member.
JsonTask<std::optional<std::string>> read_text(Cursor& c) {
  return read_json_optional<read_json_string>(c);
}

using Options = MessageBoxOptions;

// In declaration order: the array form depends on it.
const JsonRecordShape<Options, 28> kOptionsShape{
    "struct MessageBoxOptions",
    0,
    {{
        {"title", false, json_field<&Options::title, read_json_string>, "a string"},
        {"message", false, json_field<&Options::message, read_text>, kText},
        {"html", false, json_field<&Options::html, read_text>, kText},
        {"url", false, json_field<&Options::url, read_text>, kText},
        {"size", false, json_field<&Options::size, read_json_optional<read_size>>,
         R"(an object {"width":W,"height":H}, an array [W,H], or null)"},
        {"width", false, json_field<&Options::width, read_json_i32>, kInteger},
        {"height", false, json_field<&Options::height, read_json_i32>, kInteger},
        {"pos", false, json_field<&Options::pos, read_json_optional<read_position>>,
         R"(an object {"x":X,"y":Y} ("screen" may follow), an array [X,Y] or [X,Y,screen], or null)"},
        {"buttons", false, json_field<&Options::buttons, read_json_string_list>,
         R"(an array of strings, such as ["No","Yes"])"},
        {"defaultValue", false, json_field<&Options::defaultValue, read_text>, kText},
        {"inputPlaceholder", false, json_field<&Options::inputPlaceholder, read_text>, kText},
        {"allowInput", false, json_field<&Options::allowInput, read_json_bool>, kFlag},
        {"timeout", false, json_field<&Options::timeout, read_json_optional<read_json_u64>>,
         kTimeout},
        {"autoSize", false, json_field<&Options::autoSize, read_json_bool>, kFlag},
        {"alwaysOnTop", false, json_field<&Options::alwaysOnTop, read_json_bool>, kFlag},
        {"fullscreen", false, json_field<&Options::fullscreen, read_json_bool>, kFlag},
        {"zoom", false, json_field<&Options::zoom, read_json_optional<read_json_f64>>,
         "a number (percent), or null"},
        {"debug", false, json_field<&Options::debug, read_json_bool>, kFlag},
        {"icon", false, json_field<&Options::icon, read_text>, kText},
        {"dev", false, json_field<&Options::dev, read_json_bool>, kFlag},
        {"escapeCloses", false, json_field<&Options::escapeCloses, read_json_bool>, kFlag},
        {"reset", false, json_field<&Options::reset, read_json_bool>, kFlag},
        {"initScript", false, json_field<&Options::initScript, read_text>, kText},
        {"initScriptPath", false, json_field<&Options::initScriptPath, read_text>, kText},
        {"service", false, json_field<&Options::service, read_json_bool>, kFlag},
        {"contentDir", false, json_field<&Options::contentDir, read_text>, kText},
        {"fallback", false, json_field<&Options::fallback, read_text>, kText},
        {"navigationOrigins", false,
         json_field<&Options::navigationOrigins, read_json_optional<read_json_string_list>>,
         "an array of strings, or null"},
    }}};

// A record's members as the hints and warnings name them.
struct RecordMembers {
  // record_named compares the name it is given against this and against `owner`, so either form
  // finds the record.
  std::string_view shape;  // the shape's `expected`
  // The options record has an empty owner, which lets a one-element error path (a top-level
  // member) find it.
  std::string_view owner;  // the member holding it, empty for the record itself
  // Kept in shape order, so index + 1 is the member's position in the array form.
  std::vector<std::pair<std::string_view, std::string_view>> members;  // name, what it takes
};

// Copies only each member's name and "takes" text, in shape order; the readers are not needed for
// hints.
template <typename Record, std::size_t N>
RecordMembers members_of(const JsonRecordShape<Record, N>& shape, std::string_view owner) {
  RecordMembers out{shape.expected, owner, {}};
  for (const auto& member : shape.members) out.members.emplace_back(member.name, member.takes);
  return out;
}

// Built once, on first use. The options record comes first, so it wins any lookup of an empty
// name.
const std::vector<RecordMembers>& all_records() {
  static const std::vector<RecordMembers> records{members_of(kOptionsShape, ""),
                                                  members_of(kSizeShape, "size"),
                                                  members_of(kPositionShape, "pos")};
  return records;
}

// Returns the first record whose shape or owner equals the name, or null when none does; callers
// then give no suggestion or no hint.
const RecordMembers* record_named(std::string_view shape_or_owner) {
  for (const RecordMembers& record : all_records()) {
    if (record.shape == shape_or_owner || record.owner == shape_or_owner) return &record;
  }
  return nullptr;
}

// Edits between two names, a swap of neighbours counting as one, letter case
// ignored: "mesage" and "Message" are both one from "message".
std::size_t name_distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // d[i][j] holds the distance between the first i characters of `a` and the first j of `b`.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Turning a prefix into the empty string costs one edit per character, and the reverse likewise.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Characters equal apart from case cost nothing, so "Message" matches "message" at distance
      // 0.
      const std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // A swap of two neighbours costs one. For example, "hieght" to "height" is 1 by this step
      // rather than 2 by two changes.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known member a misspelt name most likely meant, if one is close. Names
// whose lengths differ by more than the distance allowed cannot be close,
// and are not measured: the table costs the product of the two lengths.
std::optional<std::string_view> nearest_member(const RecordMembers& record, std::string_view name) {
  // Short names tolerate one edit and longer ones two. For example, "widht" (5 letters) may be up
  // to 2 from a member, and is 1 from "width".
  const std::size_t allowed = name.size() < 5 ? 1 : 2;
  std::optional<std::string_view> best;
  // Starting above the allowance means only distances within it can win. The strict < keeps the
  // earlier member in record order on a tie.
  std::size_t best_distance = allowed + 1;
  for (const auto& [member, takes] : record.members) {
    const std::size_t longer = std::max(name.size(), member.size());
    // Subtracting the shorter length from the longer keeps the unsigned difference from wrapping
    // below zero.
    if (longer - std::min(name.size(), member.size()) > allowed) continue;
    const std::size_t distance = name_distance(name, member);
    if (distance < best_distance) {
      best = member;
      best_distance = distance;
    }
  }
  return best;
}

// For example, "widht" skipped inside `size` gives "Warning: unknown member `widht` in `size`
// skipped; did you mean `width`?". A top-level member gets no " in" part.
std::string skipped_warning(const SkippedMember& skipped) {
  std::string line = "Warning: unknown member `" + diagnostic_text(skipped.name) + "`";
  const RecordMembers* record = record_named(skipped.record);
  if (record && !record->owner.empty()) line += " in `" + std::string(record->owner) + "`";
  line += " skipped";
  if (auto nearest = record ? nearest_member(*record, skipped.name) : std::nullopt) {
    line += "; did you mean `" + std::string(*nearest) + "`?";
  }
  return line;
}

// "`width` (member 6 of the 28 in the record) takes …", or "`x` of `pos` …".
std::string member_hint(const std::vector<std::string>& path) {
  // The element before the last names the holding record; a one-element path looks up "", the
  // options record. For example, {"pos","x"} gives "`x` of `pos` (member 1 of 3) takes an integer
  // from ...".
  const RecordMembers* record = record_named(path.size() > 1 ? path[path.size() - 2] : "");
  if (!record) return {};
  const std::string& name = path.back();
  const std::string count = std::to_string(record->members.size());
  for (std::size_t index = 0; index < record->members.size(); ++index) {
    const auto& [member, takes] = record->members[index];
    if (member != name) continue;
    const std::string number = std::to_string(index + 1);
    return "`" + name + "`" +
           (record->owner.empty() ? " (member " + number + " of the " + count + " in the record)"
                                  : " of `" + std::string(record->owner) + "` (member " + number +
                                        " of " + count + ")") +
           " takes " + std::string(takes);
  }
  // A name not in the record gives no hint.
  return {};
}

std::string options_hint(std::string_view text, const JsonReadError& error) {
  const std::string& what = error.description;
  // Empty or all-white-space input gets a usage example instead of a parse hint.
  if (trim_white_space(text).empty()) {
    return "pavix reads one JSON options record on standard input, for example: "
           R"(echo '{"message":"Hello"}' | pavix (see pavix --help))";
  }
  // The reader ran out of input, and the text has no line break: the record was cut off on the
  // first line.
  if (what.starts_with("EOF while parsing") && text.find('\n') == std::string_view::npos) {
    return "the whole record goes on the first line of standard input (jq -c writes it so), "
           "or leave the first line blank and send the record after it";
  }
  if (what.starts_with("duplicate field")) return "give each member only once";
  if (what == "recursion limit exceeded") return "nothing may be nested deeper than 128 levels";
  // The record's own rules, as against the JSON syntax around them.
  const bool wrong_value = what.starts_with("invalid type") || what.starts_with("invalid value") ||
                           what.starts_with("invalid length") || what.starts_with("missing field");
  // A wrong value with a known member path describes that member; an empty result leaves the hint
  // empty.
  if (wrong_value && !error.member_path.empty()) return member_hint(error.member_path);
  // Without a path, the top-level value itself has the wrong type, so both accepted forms are
  // shown; the count comes from the shape (28).
  if (wrong_value) {
    return R"(the record is a JSON object such as {"message":"Hello","buttons":["No","Yes"]}, )"
           "or an array of at most " + std::to_string(kOptionsShape.members.size()) +
           " members in the order of the table in pavix(1)";
  }
  // Anything else is a JSON syntax error.
  return "the options record must be valid JSON; "
         "jq -c . record.json checks a record and writes it on one line";
}

// Index of `title` in kOptionsShape; it holds only while `title` is the shape's first member.
constexpr std::size_t kTitle = 0;

}  // namespace

Result<MessageBoxOptions> parse_options(std::string_view text, OptionsNotes* notes) {
  JsonEventCursor cursor;
  // One bit per member of kOptionsShape, by shape index, telling which ones the text gave.
  std::bitset<28> supplied;
  try {
    MessageBoxOptions options =
        read_json_text(text, cursor, read_json_record(cursor, kOptionsShape, supplied));
    // Only now: the default title reads files.
    if (!supplied.test(kTitle)) options.title = "pavix " + pavix_version();
    // A null `notes` skips both the warnings and the hint; the result is the same.
    if (notes) {
      for (const SkippedMember& skipped : cursor.skipped()) {
        // "$schema" and "$comment" tie a record file to its schema; they are
        // meant to be there.
        if (!skipped.name.starts_with('$')) notes->warnings.push_back(skipped_warning(skipped));
      }
    }
    return options;
  } catch (const JsonReadError& error) {
    if (notes) notes->hint = options_hint(text, error);
    // The header promises the description ends in " at line L column C"; position_suffix derives
    // it from the error's byte offset in `text`.
    return fail(error.description + position_suffix(text, error.offset));
  }
}

}  // namespace pavix
