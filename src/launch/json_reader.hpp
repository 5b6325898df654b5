#pragma once
// Record reading on top of nlohmann's SAX parser. The text is first turned
// into a flat list of events that remember how many input bytes had been read
// when each was produced; record readers then walk the list, so that the
// first problem (syntax or meaning, whichever comes first in the text) stops
// reading and is reported with its line and column.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavix {

enum class JsonEventKind {
  Null, Boolean, Integer, Unsigned, Float, String,
  BeginObject, Key, EndObject, BeginArray, EndArray, Error
};

struct JsonEvent {
  JsonEventKind kind = JsonEventKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string text;      // string or key value, a float's token, an error's description
  std::size_t end = 0;   // input bytes consumed when the event was produced
};

inline constexpr std::size_t kMaxJsonDepth = 128;

// The events of `text` in order. A syntax error, or nesting deeper than
// kMaxJsonDepth, ends the list with an Error event.
std::vector<JsonEvent> read_json_events(std::string_view text);

// A rejected text: the description and the byte offset where reading stopped.
struct JsonReadError {
  std::string description;
  std::size_t offset = 0;
};

// " at line L column C" for a byte offset (line from 1, column = bytes of
// that line consumed, so the column of the last byte read).
std::string position_suffix(std::string_view text, std::size_t offset);

// How the value that starts with `event` is named in a type error.
std::string describe_unexpected(const JsonEvent& event);

// Walks an event list; meeting an Error event throws it as JsonReadError.
class JsonEventCursor {
 public:
  explicit JsonEventCursor(std::span<const JsonEvent> events) : events_(events) {}
  const JsonEvent& peek() const;
  const JsonEvent& next();
  void skip_value();
  // Throws unless every event has been taken.
  void finish() const;
  [[noreturn]] static void fail(std::string description, const JsonEvent& at);
  [[noreturn]] static void fail_type(const JsonEvent& found, std::string_view expected);

 private:
  std::span<const JsonEvent> events_;
  std::size_t index_ = 0;
};

std::string read_json_string(JsonEventCursor& cursor);
std::int32_t read_json_i32(JsonEventCursor& cursor);
std::uint64_t read_json_u64(JsonEventCursor& cursor);
double read_json_f64(JsonEventCursor& cursor);
bool read_json_bool(JsonEventCursor& cursor);
std::vector<std::string> read_json_string_list(JsonEventCursor& cursor);
// Any value; in an object a repeated name keeps its last value.
nlohmann::json read_json_any(JsonEventCursor& cursor);

// Null reads as absent; anything else goes to `read`.
template <typename Read>
auto read_json_optional(JsonEventCursor& cursor, Read read)
    -> std::optional<decltype(read(cursor))> {
  if (cursor.peek().kind == JsonEventKind::Null) {
    cursor.next();
    return std::nullopt;
  }
  return read(cursor);
}

// One member of a record: its wire name, whether the object form must supply
// it, and how its value is read into the record.
template <typename Record>
struct JsonMember {
  std::string_view name;
  bool required;
  void (*read)(Record&, JsonEventCursor&);
};

// A record read from an object (names matched exactly, unknown names skipped,
// repeats rejected) or from an array (members in table order; at least
// `array_minimum` elements, at most one per member).
template <typename Record, std::size_t N>
struct JsonRecordShape {
  std::string_view expected;  // e.g. "struct Size"
  std::size_t array_minimum;
  std::array<JsonMember<Record>, N> members;
};

template <typename Record, std::size_t N>
void read_record_object(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape,
                        Record& record, std::bitset<N>& supplied) {
  const JsonEvent* event = &cursor.next();
  for (; event->kind != JsonEventKind::EndObject; event = &cursor.next()) {
    std::size_t index = 0;
    while (index < N && shape.members[index].name != event->text) ++index;
    if (index == N) {
      cursor.skip_value();
      continue;
    }
    if (supplied.test(index)) {
      JsonEventCursor::fail("duplicate field `" + event->text + "`", *event);
    }
    supplied.set(index);
    shape.members[index].read(record, cursor);
  }
  for (std::size_t index = 0; index < N; ++index) {
    if (shape.members[index].required && !supplied.test(index)) {
      JsonEventCursor::fail("missing field `" + std::string(shape.members[index].name) + "`",
                            *event);
    }
  }
}

std::string json_length_error(std::string_view found, std::string_view expected,
                              std::size_t members);

template <typename Record, std::size_t N>
void read_record_array(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape,
                       Record& record, std::bitset<N>& supplied) {
  std::size_t count = 0;
  for (; cursor.peek().kind != JsonEventKind::EndArray; ++count) {
    if (count == N) {
      JsonEventCursor::fail(json_length_error("more", shape.expected, N), cursor.peek());
    }
    shape.members[count].read(record, cursor);
    supplied.set(count);
  }
  const JsonEvent& end = cursor.next();
  if (count < shape.array_minimum) {
    JsonEventCursor::fail(json_length_error(std::to_string(count), shape.expected, N), end);
  }
}

// Reads one record in either form. `supplied` tells which members the text gave.
template <typename Record, std::size_t N>
Record read_json_record(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape,
                        std::bitset<N>& supplied) {
  Record record{};
  const JsonEvent& first = cursor.next();
  if (first.kind == JsonEventKind::BeginObject) {
    read_record_object(cursor, shape, record, supplied);
  } else if (first.kind == JsonEventKind::BeginArray) {
    read_record_array(cursor, shape, record, supplied);
  } else {
    JsonEventCursor::fail_type(first, shape.expected);
  }
  return record;
}

template <typename Record, std::size_t N>
Record read_json_record(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape) {
  std::bitset<N> supplied;
  return read_json_record(cursor, shape, supplied);
}

}  // namespace pavix
