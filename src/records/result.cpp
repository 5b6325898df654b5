/*
 * Converts the page's result record between JSON text and MessageBoxResult, and renders it for
 * diagnostics. Parsing hands kResultShape, a table of member names and readers, to
 * read_json_record; a JsonReadError becomes a failure text with its position appended.
 * result_to_json writes the members in struct order and leaves out every absent optional.
 * describe_result writes all seven and prints "absent" for the missing ones.
 */
#include "records/result.hpp"

#include <cstdio>

#include <unistd.h>

#include "base/json_reader.hpp"
#include "base/json_write.hpp"
#include "base/posix_io.hpp"

namespace pavix {
namespace {

using Cursor = JsonEventCursor;

// Each row's flag is true for all four plain members here; in kResultShape only button, the one
// non-optional member, has it true.
const JsonRecordShape<DebugInfo, 4> kDebugInfoShape{
    "struct DebugInfo",
    4,
    {{
        {"html", true, json_field<&DebugInfo::html, read_json_string>},
        {"width", true, json_field<&DebugInfo::width, read_json_i32>},
        {"height", true, json_field<&DebugInfo::height, read_json_i32>},
        {"autoSize", true, json_field<&DebugInfo::autoSize, read_json_bool>},
    }}};

JsonTask<DebugInfo> read_debug_info(Cursor& c) { return read_json_record(c, kDebugInfoShape); }
// closed, dismissed and timeout all read through this one optional-bool reader.
JsonTask<std::optional<bool>> read_flag(Cursor& c) {
  return read_json_optional<read_json_bool>(c);
}

using Record = MessageBoxResult;

const JsonRecordShape<Record, 7> kResultShape{
    "struct MessageBoxResult",
    7,
    {{
        {"button", true, json_field<&Record::button, read_json_string>},
        {"value", false, json_field<&Record::value, read_json_optional<read_json_string>>},
        {"form", false, json_field<&Record::form, read_json_optional<read_json_any>>},
        {"closed", false, json_field<&Record::closed, read_flag>},
        {"dismissed", false, json_field<&Record::dismissed, read_flag>},
        {"timeout", false, json_field<&Record::timeout, read_flag>},
        {"debug", false, json_field<&Record::debug, read_json_optional<read_debug_info>>},
    }}};

// An absent flag writes nothing, so null is never emitted; closed=false appends ,"closed":false
// after the previous member.
void append_flag(std::string& out, std::string_view name, const std::optional<bool>& flag) {
  if (!flag) return;
  out += ",\"";
  out += name;
  out += *flag ? "\":true" : "\":false";
}

void append_debug_info(std::string& out, const DebugInfo& debug) {
  out += "{\"html\":";
  append_json_string(out, debug.html);
  out += ",\"width\":" + std::to_string(debug.width);
  out += ",\"height\":" + std::to_string(debug.height);
  out += debug.autoSize ? ",\"autoSize\":true}" : ",\"autoSize\":false}";
}

// Keeps absent apart from false in the dump: an unset flag prints "absent", not "false".
std::string describe_flag(const std::optional<bool>& flag) {
  if (!flag) return "absent";
  return *flag ? "true" : "false";
}

std::string describe_debug_info(const std::optional<DebugInfo>& debug) {
  if (!debug) return "absent";
  std::string out = "DebugInfo { html: ";
  append_json_string(out, debug->html);
  out += ", width: " + std::to_string(debug->width) + ", height: " +
         std::to_string(debug->height) + ", autoSize: " + (debug->autoSize ? "true" : "false") +
         " }";
  return out;
}

}  // namespace

// button goes first with no comma, and each later member brings its own leading comma, so skipping
// an absent one leaves no stray separator.
std::string result_to_json(const MessageBoxResult& result) {
  std::string out = "{\"button\":";
  append_json_string(out, result.button);
  if (result.value) {
    out += ",\"value\":";
    append_json_string(out, *result.value);
  }
  if (result.form) {
    out += ",\"form\":";
    append_json_value(out, *result.form);
  }
  append_flag(out, "closed", result.closed);
  append_flag(out, "dismissed", result.dismissed);
  append_flag(out, "timeout", result.timeout);
  if (result.debug) {
    out += ",\"debug\":";
    append_debug_info(out, *result.debug);
  }
  out += '}';
  return out;
}

// read_json_record takes the cursor by reference, so the cursor is declared before the task is
// built.
Result<MessageBoxResult> parse_result(std::string_view text) {
  JsonEventCursor cursor;
  try {
    return read_json_text(text, cursor, read_json_record(cursor, kResultShape));
  } catch (const JsonReadError& error) {
    return fail(error.description + position_suffix(text, error.offset));
  }
}

std::string describe_result(const MessageBoxResult& result) {
  std::string out = "MessageBoxResult { button: ";
  append_json_string(out, result.button);
  out += ", value: ";
  if (result.value) {
    append_json_string(out, *result.value);
  } else {
    out += "absent";
  }
  out += ", form: ";
  if (result.form) {
    append_json_value(out, *result.form);
  } else {
    out += "absent";
  }
  out += ", closed: " + describe_flag(result.closed) + ", dismissed: " +
         describe_flag(result.dismissed) + ", timeout: " + describe_flag(result.timeout) +
         ", debug: " + describe_debug_info(result.debug) + " }";
  return out;
}

void write_result_line(const MessageBoxResult& result) {
  write_stdout_line(result_to_json(result));
}

}  // namespace pavix
