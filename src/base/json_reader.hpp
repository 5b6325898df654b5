#pragma once
// Record reading on top of nlohmann's SAX parser. The record readers are
// coroutines that take one event at a time, fed straight from the parser's
// callbacks: only the event being read is held, so a long text costs no more
// than what the readers keep of it. The first problem (syntax or meaning,
// whichever comes first in the text) stops reading and is reported with its
// line and column.
#include <array>
#include <bitset>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_task.hpp"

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

// A rejected text: the description and the byte offset where reading stopped.
struct JsonReadError {
  std::string description;
  std::size_t offset = 0;
  // The record members being read when it stopped, outermost first
  // ({"pos","x"}); empty when it stopped between members.
  std::vector<std::string> member_path = {};
};

// An object member that no record knows, skipped in reading: its name and
// the record it was found in (the record shape's `expected`, "struct Size").
struct SkippedMember {
  std::string_view record;
  std::string name;
};

// " at line L column C" for a byte offset (line from 1, column = bytes of
// that line consumed, so the column of the last byte read).
std::string position_suffix(std::string_view text, std::size_t offset);

// How the value that starts with `event` is named in a type error.
std::string describe_unexpected(const JsonEvent& event);

// Where the readers await events and the parser delivers them, one at a time.
// Taking an Error event throws it as JsonReadError.
class JsonEventCursor {
 public:
  struct Peek {
    JsonEventCursor& cursor;
    bool await_ready() const noexcept { return cursor.pending_.has_value(); }
    void await_suspend(std::coroutine_handle<> reader) noexcept { cursor.waiting_ = reader; }
    const JsonEvent& await_resume() const { return cursor.current(); }
  };
  struct Next : Peek {
    JsonEvent await_resume() { return cursor.take(); }
  };

  // The next event, left for the next reader.
  Peek peek() { return Peek{*this}; }
  Next next() { return Next{{*this}}; }
  JsonTask<void> skip_value();

  // The members skipped so far, in text order.
  const std::vector<SkippedMember>& skipped() const { return skipped_; }
  void note_skipped(std::string_view record, std::string name) {
    skipped_.push_back({record, std::move(name)});
  }

  // Parser side: hands `event` to the waiting reader. An event that comes
  // when no reader waits is kept as the trailing error, and stops the parser.
  bool deliver(JsonEvent event);
  void throw_trailing() const;

  [[noreturn]] static void fail(std::string description, const JsonEvent& at);
  [[noreturn]] static void fail_type(const JsonEvent& found, std::string_view expected);

 private:
  const JsonEvent& current() const;
  JsonEvent take();

  std::optional<JsonEvent> pending_;
  std::coroutine_handle<> waiting_;
  std::optional<JsonReadError> trailing_;
  std::vector<SkippedMember> skipped_;
};

// Feeds the events of `text` to `reader`, a task that has not started yet,
// until the text ends or the reader fails.
void feed_json_events(std::string_view text, JsonEventCursor& cursor,
                      std::coroutine_handle<> reader);

// Reads the whole of `text` as the one value `reader` reads from `cursor`.
// Throws JsonReadError for the first problem, including anything after the value.
template <typename T>
T read_json_text(std::string_view text, JsonEventCursor& cursor, JsonTask<T> reader) {
  feed_json_events(text, cursor, reader.handle());
  T value = reader.result();  // the reader's own error comes first in the text
  cursor.throw_trailing();
  return value;
}

JsonTask<std::string> read_json_string(JsonEventCursor& cursor);
JsonTask<std::int32_t> read_json_i32(JsonEventCursor& cursor);
JsonTask<std::uint64_t> read_json_u64(JsonEventCursor& cursor);
JsonTask<double> read_json_f64(JsonEventCursor& cursor);
JsonTask<bool> read_json_bool(JsonEventCursor& cursor);
JsonTask<std::vector<std::string>> read_json_string_list(JsonEventCursor& cursor);
// Any value; in an object a repeated name keeps its last value.
JsonTask<nlohmann::json> read_json_any(JsonEventCursor& cursor);

// What the reader `Read` gives.
template <auto Read>
using JsonReadType = typename std::invoke_result_t<decltype(Read), JsonEventCursor&>::value_type;

// Null reads as absent; anything else goes to `Read`.
template <auto Read>
JsonTask<std::optional<JsonReadType<Read>>> read_json_optional(JsonEventCursor& cursor) {
  const JsonEvent& first = co_await cursor.peek();
  if (first.kind == JsonEventKind::Null) {
    co_await cursor.next();
    co_return std::nullopt;
  }
  co_return co_await Read(cursor);
}

// One member of a record: its wire name, whether the object form must supply
// it, how its value is read into the record, and what it takes in JSON
// words, for the person who got it wrong ("true or false").
template <typename Record>
struct JsonMember {
  std::string_view name;
  bool required;
  JsonTask<void> (*read)(Record&, JsonEventCursor&);
  std::string_view takes = {};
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

// The reader of a member that stores what `Read` reads in `Field`.
template <auto Field, auto Read, typename Record>
JsonTask<void> json_field(Record& record, JsonEventCursor& cursor) {
  record.*Field = co_await Read(cursor);
}

template <typename Record, std::size_t N>
std::size_t json_member_index(const JsonRecordShape<Record, N>& shape, std::string_view name) {
  std::size_t index = 0;
  while (index < N && shape.members[index].name != name) ++index;
  return index;
}

// Reads one member's value; a failure inside it names the member.
template <typename Record>
JsonTask<void> read_record_member(JsonEventCursor& cursor, const JsonMember<Record>& member,
                                  Record& record) {
  try {
    co_await member.read(record, cursor);
  } catch (JsonReadError& error) {
    error.member_path.insert(error.member_path.begin(), std::string(member.name));
    throw;
  }
}

template <typename Record, std::size_t N>
JsonTask<void> read_record_object(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape,
                                  Record& record, std::bitset<N>& supplied) {
  JsonEvent event = co_await cursor.next();
  while (event.kind != JsonEventKind::EndObject) {
    std::size_t index = json_member_index(shape, event.text);
    if (index == N) {
      cursor.note_skipped(shape.expected, std::move(event.text));
      co_await cursor.skip_value();
    } else {
      if (supplied.test(index)) {
        JsonEventCursor::fail("duplicate field `" + event.text + "`", event);
      }
      supplied.set(index);
      co_await read_record_member(cursor, shape.members[index], record);
    }
    event = co_await cursor.next();
  }
  for (std::size_t index = 0; index < N; ++index) {
    if (shape.members[index].required && !supplied.test(index)) {
      JsonEventCursor::fail("missing field `" + std::string(shape.members[index].name) + "`",
                            event);
    }
  }
}

std::string json_length_error(std::string_view found, std::string_view expected,
                              std::size_t members);

template <typename Record, std::size_t N>
JsonTask<void> read_record_array(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape,
                                 Record& record, std::bitset<N>& supplied) {
  std::size_t count = 0;
  for (;; ++count) {
    const JsonEvent& ahead = co_await cursor.peek();
    if (ahead.kind == JsonEventKind::EndArray) break;
    if (count == N) JsonEventCursor::fail(json_length_error("more", shape.expected, N), ahead);
    co_await read_record_member(cursor, shape.members[count], record);
    supplied.set(count);
  }
  const JsonEvent end = co_await cursor.next();
  if (count < shape.array_minimum) {
    JsonEventCursor::fail(json_length_error(std::to_string(count), shape.expected, N), end);
  }
}

// Reads one record in either form. `supplied` tells which members the text gave.
template <typename Record, std::size_t N>
JsonTask<Record> read_json_record(JsonEventCursor& cursor, const JsonRecordShape<Record, N>& shape,
                                  std::bitset<N>& supplied) {
  Record record{};
  const JsonEvent first = co_await cursor.next();
  if (first.kind == JsonEventKind::BeginObject) {
    co_await read_record_object(cursor, shape, record, supplied);
  } else if (first.kind == JsonEventKind::BeginArray) {
    co_await read_record_array(cursor, shape, record, supplied);
  } else {
    JsonEventCursor::fail_type(first, shape.expected);
  }
  co_return record;
}

template <typename Record, std::size_t N>
JsonTask<Record> read_json_record(JsonEventCursor& cursor,
                                  const JsonRecordShape<Record, N>& shape) {
  std::bitset<N> supplied;
  co_return co_await read_json_record(cursor, shape, supplied);
}

}  // namespace pavix
