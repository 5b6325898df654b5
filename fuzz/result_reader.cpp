// The result reader on arbitrary page text. A rejected text gets an error
// naming a real place in it (and, when it is valid JSON, a reason of
// meaning, not of syntax). An accepted one must agree with an independent
// JSON parser, and writing the record must give one line of JSON without null
// members that reads back to the same line.
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "records/result.hpp"

using nlohmann::json;
using pavix::MessageBoxResult;
using pavix::fuzz::require;

namespace {

const json* member_at(const json& value, std::size_t index, const char* name) {
  if (value.is_array()) return &value.at(index);
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

bool same_flag(const json* v, const std::optional<bool>& held) {
  if (!v || v->is_null()) return !held;
  return v->is_boolean() && held == v->get<bool>();
}

void require_record_matches(const json& value, const MessageBoxResult& record) {
  require(value.is_object() || (value.is_array() && value.size() == 7),
          "only an object or a 7-element array is read as a result");
  const json* button = member_at(value, 0, "button");
  require(button && button->is_string() && button->get<std::string>() == record.button,
          "the record holds the button");
  const json* text = member_at(value, 1, "value");
  require(!text || text->is_null() ? !record.value
                                   : text->is_string() && record.value == text->get<std::string>(),
          "the record holds the value");
  const json* form = member_at(value, 2, "form");
  require(!form || form->is_null() ? !record.form : record.form && *record.form == *form,
          "the record holds the form");
  require(same_flag(member_at(value, 3, "closed"), record.closed), "the record holds closed");
  require(same_flag(member_at(value, 4, "dismissed"), record.dismissed),
          "the record holds dismissed");
  require(same_flag(member_at(value, 5, "timeout"), record.timeout), "the record holds timeout");
  const json* debug = member_at(value, 6, "debug");
  require((debug && !debug->is_null()) == record.debug.has_value(), "the record holds debug");
}

void require_written_form(const std::string& line) {
  require(line.find('\n') == std::string::npos, "the result is written on one line", line);
  const json written = json::parse(line, nullptr, false);
  require(written.is_object(), "the result is written as a JSON object", line);
  for (const auto& [name, member] : written.items()) {
    require(!member.is_null(), "absent members are left out, never written as null", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pavix::fuzz::as_text(data, size);
  const auto parsed = pavix::parse_result(text);
  if (!parsed) {
    pavix::fuzz::require_sound_rejection(text, parsed.error());
    return 0;
  }
  const auto& record = *parsed;
  const json value = json::parse(text, nullptr, false);
  require(!value.is_discarded(), "an accepted text is one JSON value");
  require_record_matches(value, record);

  const std::string line = pavix::result_to_json(record);
  require_written_form(line);
  const auto reread = pavix::parse_result(line);
  require(reread.ok(), "a written result reads back", line);
  require(pavix::result_to_json(*reread) == line, "a written result reads back unchanged", line);
  return 0;
}
