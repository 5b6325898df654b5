#include "base/json_reader.hpp"

#include <iterator>
#include <limits>
#include <utility>

#include "base/json_write.hpp"

namespace pavix {
namespace {

// Walks the text for nlohmann and records the furthest byte it has pulled, so
// that each SAX event can be tied to a position in the input.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** reach) : at_(at), reach_(reach) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    *reach_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char** reach_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// End of the JSON number that starts at `at` (the text is known to hold one).
std::size_t scan_number(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '-') ++at;
  at = (at < text.size() && text[at] == '0') ? at + 1 : skip_digits(text, at);
  if (at + 1 < text.size() && text[at] == '.') at = skip_digits(text, at + 1);
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    at = skip_digits(text, at);
  }
  return at;
}

// The lexer reads one byte past a number before handing it over; this finds
// where the number itself ended. Numbers only ever follow a byte that cannot
// belong to a number, so walking back over number bytes finds its start.
std::size_t number_end(std::string_view text, std::size_t reach) {
  if (reach > 0 && !is_number_byte(text[reach - 1])) return reach - 1;
  std::size_t start = reach;
  while (start > 0 && is_number_byte(text[start - 1])) --start;
  return scan_number(text, start);
}

// The description nlohmann gives, without its "[json.exception...]" tag and
// its own position, which is replaced by ours.
std::string library_description(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (auto tag_end = text.find("] "); tag_end != std::string_view::npos) {
    text.remove_prefix(tag_end + 2);
  }
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
  }
  return std::string(text);
}

// Turns the parser's callbacks into events for the cursor, each tied to the
// input bytes consumed when it was produced.
class EventFeeder {
 public:
  EventFeeder(std::string_view text, JsonEventCursor& cursor)
      : text_(text), reach_(text.data()), cursor_(cursor) {}

  const char** reach() { return &reach_; }
  std::size_t consumed() const { return static_cast<std::size_t>(reach_ - text_.data()); }

  bool null() { return add(JsonEventKind::Null, consumed()); }
  bool boolean(bool value) {
    JsonEvent event = make(JsonEventKind::Boolean, consumed());
    event.boolean = value;
    return add(std::move(event));
  }
  bool number_integer(std::int64_t value) {
    JsonEvent event = make(JsonEventKind::Integer, number_end(text_, consumed()));
    event.integer = value;
    return add(std::move(event));
  }
  bool number_unsigned(std::uint64_t value) {
    JsonEvent event = make(JsonEventKind::Unsigned, number_end(text_, consumed()));
    event.unsigned_integer = value;
    return add(std::move(event));
  }
  bool number_float(double value, const std::string& token) {
    JsonEvent event = make(JsonEventKind::Float, number_end(text_, consumed()), token);
    event.floating = value;
    return add(std::move(event));
  }
  bool string(std::string& value) { return add(JsonEventKind::String, consumed(), std::move(value)); }
  bool binary(nlohmann::json::binary_t&) { return true; }  // JSON text has none
  bool key(std::string& name) { return add(JsonEventKind::Key, consumed(), std::move(name)); }
  bool start_object(std::size_t) { return open(JsonEventKind::BeginObject, true); }
  bool start_array(std::size_t) { return open(JsonEventKind::BeginArray, false); }
  bool end_object() { return close(JsonEventKind::EndObject); }
  bool end_array() { return close(JsonEventKind::EndArray); }

  bool parse_error(std::size_t position, const std::string& /*token*/,
                   const nlohmann::json::exception& error) {
    // nlohmann counts the end of input as one more byte read.
    if (open_.empty() && any_event_) {
      return add(JsonEventKind::Error, position, "trailing characters");
    }
    if (position > text_.size()) {
      return add(JsonEventKind::Error, text_.size(), "EOF while parsing " + unfinished(error));
    }
    return add(JsonEventKind::Error, position, library_description(error));
  }

 private:
  static JsonEvent make(JsonEventKind kind, std::size_t end, std::string text = {}) {
    JsonEvent event;
    event.kind = kind;
    event.end = end;
    event.text = std::move(text);
    return event;
  }

  bool add(JsonEvent event) {
    any_event_ = true;
    return cursor_.deliver(std::move(event));
  }
  bool add(JsonEventKind kind, std::size_t end, std::string text = {}) {
    return add(make(kind, end, std::move(text)));
  }

  bool open(JsonEventKind kind, bool object) {
    if (open_.size() == kMaxJsonDepth) {
      return add(JsonEventKind::Error, consumed(), "recursion limit exceeded");
    }
    open_.push_back(object);
    return add(kind, consumed());
  }

  bool close(JsonEventKind kind) {
    open_.pop_back();
    return add(kind, consumed());
  }

  std::string unfinished(const nlohmann::json::exception& error) const {
    if (std::string_view(error.what()).find("missing closing quote") != std::string_view::npos) {
      return "a string";
    }
    if (open_.empty()) return "a value";
    return open_.back() ? "an object" : "a list";
  }

  std::string_view text_;
  const char* reach_;
  JsonEventCursor& cursor_;
  bool any_event_ = false;
  std::vector<bool> open_;  // true for an object, per open container
};

std::string display_integer(const JsonEvent& event) {
  return event.kind == JsonEventKind::Integer ? std::to_string(event.integer)
                                              : std::to_string(event.unsigned_integer);
}

[[noreturn]] void fail_range(const JsonEvent& event, std::string_view expected) {
  JsonEventCursor::fail("invalid value: integer `" + display_integer(event) + "`, expected " +
                            std::string(expected),
                        event);
}

std::string string_of(JsonEvent event) {
  if (event.kind != JsonEventKind::String) JsonEventCursor::fail_type(event, "a string");
  return std::move(event.text);
}

std::int32_t i32_of(const JsonEvent& event) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (event.kind == JsonEventKind::Integer) {
    if (event.integer < kMin || event.integer > kMax) fail_range(event, "i32");
    return static_cast<std::int32_t>(event.integer);
  }
  if (event.kind == JsonEventKind::Unsigned) {
    if (event.unsigned_integer > static_cast<std::uint64_t>(kMax)) fail_range(event, "i32");
    return static_cast<std::int32_t>(event.unsigned_integer);
  }
  JsonEventCursor::fail_type(event, "i32");
}

std::uint64_t u64_of(const JsonEvent& event) {
  if (event.kind == JsonEventKind::Unsigned) return event.unsigned_integer;
  // Non-negative integers always arrive as Unsigned, so this one is below 0.
  if (event.kind == JsonEventKind::Integer) fail_range(event, "u64");
  JsonEventCursor::fail_type(event, "u64");
}

double f64_of(const JsonEvent& event) {
  switch (event.kind) {
    case JsonEventKind::Integer: return static_cast<double>(event.integer);
    case JsonEventKind::Unsigned: return static_cast<double>(event.unsigned_integer);
    case JsonEventKind::Float: return event.floating;
    default: JsonEventCursor::fail_type(event, "f64");
  }
}

bool bool_of(const JsonEvent& event) {
  if (event.kind != JsonEventKind::Boolean) JsonEventCursor::fail_type(event, "a boolean");
  return event.boolean;
}

// A scalar's value, or an empty container for one that opens.
nlohmann::json value_of(JsonEvent event) {
  switch (event.kind) {
    case JsonEventKind::Boolean: return event.boolean;
    case JsonEventKind::Integer: return event.integer;
    case JsonEventKind::Unsigned: return event.unsigned_integer;
    case JsonEventKind::Float: return event.floating;
    case JsonEventKind::String: return std::move(event.text);
    case JsonEventKind::BeginArray: return nlohmann::json::array();
    case JsonEventKind::BeginObject: return nlohmann::json::object();
    default: return nullptr;
  }
}

// Where the next value of `container` goes; a repeated name's slot is reused,
// so the last value wins.
nlohmann::json& slot_in(nlohmann::json& container, const std::string& name) {
  if (container.is_array()) return container.emplace_back();
  return container[name];
}

}  // namespace

void feed_json_events(std::string_view text, JsonEventCursor& cursor,
                      std::coroutine_handle<> reader) {
  reader.resume();  // runs up to its first wait for an event
  // A byte order mark is not white space; the lexer would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    JsonEvent error;
    error.kind = JsonEventKind::Error;
    error.text = "expected value";
    error.end = 1;
    cursor.deliver(std::move(error));
    return;
  }
  EventFeeder feeder(text, cursor);
  const char* begin = text.data();
  nlohmann::json::sax_parse(TrackingIterator(begin, feeder.reach()),
                            TrackingIterator(begin + text.size(), feeder.reach()), &feeder);
  if (!reader.done()) {
    // Only a reader that asks for more than one value gets here.
    throw JsonReadError{"EOF while parsing a value", feeder.consumed()};
  }
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  std::string_view read = text.substr(0, offset);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t at = read.find('\n'); at != std::string_view::npos; at = read.find('\n', at + 1)) {
    ++line;
    line_start = at + 1;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(read.size() - line_start);
}

std::string describe_unexpected(const JsonEvent& event) {
  switch (event.kind) {
    case JsonEventKind::Null: return "null";
    case JsonEventKind::Boolean: return event.boolean ? "boolean `true`" : "boolean `false`";
    case JsonEventKind::Integer:
    case JsonEventKind::Unsigned: return "integer `" + display_integer(event) + "`";
    case JsonEventKind::Float: return "floating point `" + event.text + "`";
    case JsonEventKind::String: {
      std::string out = "string ";
      append_json_string(out, event.text);
      return out;
    }
    case JsonEventKind::BeginObject: return "map";
    case JsonEventKind::BeginArray: return "sequence";
    default: return "end of container";
  }
}

bool JsonEventCursor::deliver(JsonEvent event) {
  if (!waiting_) {
    // The reader has finished (or failed): anything after its value is too much.
    trailing_ = JsonReadError{
        event.kind == JsonEventKind::Error ? std::move(event.text) : "trailing characters",
        event.end};
    return false;
  }
  pending_ = std::move(event);
  std::exchange(waiting_, nullptr).resume();
  return true;
}

void JsonEventCursor::throw_trailing() const {
  if (trailing_) throw *trailing_;
}

const JsonEvent& JsonEventCursor::current() const {
  if (pending_->kind == JsonEventKind::Error) throw JsonReadError{pending_->text, pending_->end};
  return *pending_;
}

JsonEvent JsonEventCursor::take() {
  current();
  JsonEvent event = std::move(*pending_);
  pending_.reset();
  return event;
}

JsonTask<void> JsonEventCursor::skip_value() {
  std::size_t depth = 0;
  do {
    const JsonEvent event = co_await next();
    const JsonEventKind kind = event.kind;
    if (kind == JsonEventKind::BeginObject || kind == JsonEventKind::BeginArray) ++depth;
    if (kind == JsonEventKind::EndObject || kind == JsonEventKind::EndArray) --depth;
  } while (depth > 0);
}

void JsonEventCursor::fail(std::string description, const JsonEvent& at) {
  throw JsonReadError{std::move(description), at.end};
}

void JsonEventCursor::fail_type(const JsonEvent& found, std::string_view expected) {
  fail("invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected),
       found);
}

std::string json_length_error(std::string_view found, std::string_view expected,
                              std::size_t members) {
  return "invalid length " + std::string(found) + ", expected " + std::string(expected) +
         " with " + std::to_string(members) + " elements";
}

JsonTask<std::string> read_json_string(JsonEventCursor& cursor) {
  co_return string_of(co_await cursor.next());
}

JsonTask<std::int32_t> read_json_i32(JsonEventCursor& cursor) {
  co_return i32_of(co_await cursor.next());
}

JsonTask<std::uint64_t> read_json_u64(JsonEventCursor& cursor) {
  co_return u64_of(co_await cursor.next());
}

JsonTask<double> read_json_f64(JsonEventCursor& cursor) {
  co_return f64_of(co_await cursor.next());
}

JsonTask<bool> read_json_bool(JsonEventCursor& cursor) {
  co_return bool_of(co_await cursor.next());
}

JsonTask<std::vector<std::string>> read_json_string_list(JsonEventCursor& cursor) {
  const JsonEvent start = co_await cursor.next();
  if (start.kind != JsonEventKind::BeginArray) JsonEventCursor::fail_type(start, "a sequence");
  std::vector<std::string> list;
  for (JsonEvent event = co_await cursor.next(); event.kind != JsonEventKind::EndArray;
       event = co_await cursor.next()) {
    list.push_back(string_of(std::move(event)));
  }
  co_return list;
}

// Built in place rather than by nested readers: however long or deep the
// value, it costs one reader and the value itself.
JsonTask<nlohmann::json> read_json_any(JsonEventCursor& cursor) {
  nlohmann::json root;
  std::vector<nlohmann::json*> open;  // containers being filled, innermost last
  std::string name;                   // the object member whose value comes next
  do {
    JsonEvent event = co_await cursor.next();
    if (event.kind == JsonEventKind::Key) {
      name = std::move(event.text);
    } else if (event.kind == JsonEventKind::EndArray || event.kind == JsonEventKind::EndObject) {
      open.pop_back();
    } else {
      nlohmann::json& slot = open.empty() ? root : slot_in(*open.back(), name);
      slot = value_of(std::move(event));
      if (slot.is_structured()) open.push_back(&slot);
    }
  } while (!open.empty());
  co_return root;
}

}  // namespace pavix
