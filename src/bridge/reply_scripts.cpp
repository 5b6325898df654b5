#include "bridge/reply_scripts.hpp"

#include <string_view>
#include <type_traits>

#include "bridge/base64.hpp"
#include "base/contract_texts.hpp"
#include "base/text_escape.hpp"
#include "base/json_write.hpp"
#include "base/unicode_text.hpp"

namespace pavix {
namespace {

// Joins pieces with one allocation; reply scripts can carry megabytes of
// Base64.
template <typename... Pieces>
std::string join(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ...));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

std::string script_for(const UdpReceived& e) {
  return join(contract::kUdpReceive, "('", e.listen_id, "','", base64_encode(e.data), "','",
              escape_text(e.host), "',", std::to_string(e.port), ")");
}
// A binary stream's bytes go as Base64, which the page turns into a Uint8Array.
std::string script_for(const TcpData& e) {
  if (e.binary) {
    return join(contract::kTcpData, "(", std::to_string(e.stream_id), ",'",
                base64_encode(e.data), "',true)");
  }
  return join(contract::kTcpData, "(", std::to_string(e.stream_id), ",'", escape_data(e.data),
              "')");
}
std::string script_for(const TcpClosed& e) {
  return join(contract::kTcpClose, "(", std::to_string(e.stream_id), ",",
              e.had_error ? "true" : "false", ")");
}
std::string script_for(const TcpError& e) {
  return join(contract::kTcpError, "(", std::to_string(e.stream_id), ",'", escape_text(e.message),
              "')");
}
std::string script_for(const ServiceMessage& e) {
  std::string lines;
  append_service_line(lines, e.line);
  return service_lines_script(lines, 0);
}
// The events that end a call answer by their outcome (answer_script).
template <class Event>
std::optional<std::string> script_for(const Event&) {
  return std::nullopt;
}

void append_header_map(std::string& out, const std::map<std::string, std::string>& headers,
                       bool base64) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, base64 ? base64_encode(value) : value);
  }
  out += '}';
}

// Room for the response's JSON text: the body escaped, its Base64, headers.
std::size_t response_json_room(const HttpFetchDone& done) {
  const std::size_t raw = done.body_bytes ? (done.body_bytes->size() + 2) / 3 * 4 : 0;
  return done.body.size() + done.body.size() / 16 + raw + 256;
}

void append_response_json(std::string& out, const HttpFetchDone& done) {
  out += "{\"body\":";
  append_json_string(out, done.body);
  if (done.body_bytes) {
    out += ",\"bodyBase64\":\"";
    append_base64(out, *done.body_bytes);
    out += '"';
  }
  if (done.body_held) out += ",\"bodyHeld\":true";
  if (done.body_length) {
    out += ",\"bodyLength\":";
    out += std::to_string(*done.body_length);
  }
  if (!done.header_bytes.empty()) {
    out += ",\"headerBytes\":";
    append_header_map(out, done.header_bytes, true);
  }
  out += ",\"headers\":";
  append_header_map(out, done.headers, false);
  if (done.redirected) out += ",\"redirected\":true";
  out += ",\"status\":";
  out += std::to_string(done.status);
  out += ",\"statusText\":";
  append_json_string(out, done.status_text);
  if (!done.url.empty()) {
    out += ",\"url\":";
    append_json_string(out, done.url);
  }
  out += '}';
}

}  // namespace

std::string http_response_json(const HttpFetchDone& done) {
  std::string out;
  out.reserve(response_json_room(done));
  append_response_json(out, done);
  return out;
}

namespace {

// Error texts come from the system and libraries; the page's string must be
// valid UTF-8 to arrive at all.
void append_error(std::string& out, const std::string& error) {
  if (is_valid_utf8(error)) {
    append_json_string(out, error);
  } else {
    append_json_string(out, decode_utf8_lossy(error.data(), error.size()));
  }
}

bool has_value(const CallValue& value) { return !std::holds_alternative<std::monostate>(value); }

// Room for a value in either form.
std::size_t value_room(const CallValue& value) {
  if (const auto* bytes = std::get_if<const Bytes*>(&value)) return ((*bytes)->size() + 2) / 3 * 4 + 2;
  if (const auto* done = std::get_if<const HttpFetchDone*>(&value)) return response_json_room(**done);
  if (const auto* part = std::get_if<BodyPart>(&value)) return part->text->size() * 9 / 8 + 2;
  return 32;
}

enum class Form { text, script };

// The value as the JSON the page parses (text), or as a reply script passes
// it (script): there bytes, and a fetch's response as the Base64 of its JSON
// text, in a single-quoted string.
void append_value(std::string& out, const CallValue& value, Form form) {
  const char quote = form == Form::text ? '"' : '\'';
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, const Bytes*>) {
          out += quote;
          append_base64(out, *v);
          out += quote;
        } else if constexpr (std::is_same_v<V, const HttpFetchDone*>) {
          if (form == Form::text) {
            append_response_json(out, *v);
            return;
          }
          out += quote;
          append_base64(out, http_response_json(*v));
          out += quote;
        } else if constexpr (std::is_same_v<V, BodyPart>) {
          if (form == Form::text) {
            append_json_string(out, *v.text);
          } else {
            out += quote;
            out += escape_data(*v.text);
            out += quote;
          }
        } else if constexpr (std::is_same_v<V, ListenInfo>) {
          // The id is the tool's own ("L" and a number): nothing to escape.
          out += form == Form::text ? "{\"listenId\":" : "{listenId:";
          out += quote;
          out += *v.listen_id;
          out += quote;
          out += form == Form::text ? ",\"port\":" : ",port:";
          out += std::to_string(v.port);
          out += '}';
        } else {
          out += std::to_string(v);
        }
      },
      value);
}

}  // namespace

std::string answer_text(const CallOutcome& outcome) {
  if (const auto* part = std::get_if<BodyPart>(&outcome.value);
      part && outcome.call_id->find('\n') == std::string::npos &&
      part->text->find('\0') == std::string::npos) {
    return join(kBodyPartTag, *outcome.call_id, "\n", *part->text);
  }
  std::string out;
  out.reserve(outcome.call_id->size() + (outcome.error ? outcome.error->size() : 0) +
              value_room(outcome.value) + 16);
  out += outcome.ok() ? "[1," : "[0,";
  append_json_string(out, *outcome.call_id);
  out += ',';
  if (outcome.error) {
    append_error(out, *outcome.error);
    if (has_value(outcome.value)) out += ',';
  }
  if (outcome.ok() || has_value(outcome.value)) append_value(out, outcome.value, Form::text);
  out += ']';
  return out;
}

// Call ids are the page's own text: escaped in full (line breaks too), a
// quote in one cannot end its string and break the replies batched with it.
std::string answer_script(const CallOutcome& outcome) {
  const std::string id = escape_data(*outcome.call_id);
  const std::string error = outcome.error ? escape_text(*outcome.error) : std::string();
  const std::string_view function = outcome.ok() ? contract::kResolve : contract::kReject;
  std::string out;
  out.reserve(function.size() + id.size() + error.size() + value_room(outcome.value) + 16);
  out += function;
  out += "('";
  out += id;
  out += '\'';
  if (outcome.error) {
    out += ",'";
    out += error;
    out += '\'';
  }
  if (outcome.ok() || has_value(outcome.value)) {
    out += ',';
    append_value(out, outcome.value, Form::script);
  }
  out += ')';
  return out;
}

std::optional<CallAnswer> call_answer(const AppEvent& event) {
  auto outcome = call_outcome(event);
  if (!outcome || outcome->ordered) return std::nullopt;
  return CallAnswer{outcome->call_id, answer_text(*outcome)};
}

// The page's channel script (webview/ipc_main.js) parses each line and calls
// the page's function for it. The lines go as one array of JSON strings:
// the page's parser scans a string literal many times faster than it
// decodes Base64 and UTF-8, and one script serves every line of a batch.
void append_service_line(std::string& lines, std::string_view line) {
  if (!lines.empty()) lines += ',';
  append_json_string(lines, line);
}

std::string service_lines_script(std::string_view lines, std::uint64_t answers_before) {
  return join("document.dispatchEvent(new CustomEvent('pavix-service',{detail:{after:",
              std::to_string(answers_before), ",lines:[", lines, "]}}))");
}

std::string service_answer(std::string_view line) { return join(kServiceAnswerTag, line); }

namespace {

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The end of the string that opens at `at`, past its closing quote.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that starts at `at`: a string, an object or array
// (strings inside skipped whole), or a number or literal.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    const std::size_t end = text.find_first_of(",}] \t\r\n", at);
    if (end == at || end == std::string_view::npos) return std::nullopt;
    return end;
  }
  std::size_t depth = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      auto end = string_end(text, at);
      if (!end) return std::nullopt;
      at = *end - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return at + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

// Only the shape is followed, not every rule of JSON: a line the page cannot
// parse answers no call however it goes, and one whose id matches nothing
// kept goes by script.
std::optional<std::string_view> service_call_id(std::string_view line) {
  constexpr std::string_view kKey = "\"_cbid\"";
  std::optional<std::string_view> id;
  std::size_t at = skip_space(line, 0);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  at = skip_space(line, at + 1);
  if (at < line.size() && line[at] == '}') return std::nullopt;
  for (;;) {
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    auto key_end = string_end(line, at);
    if (!key_end) return std::nullopt;
    const bool is_id = line.substr(at, *key_end - at) == kKey;
    at = skip_space(line, *key_end);
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    at = skip_space(line, at + 1);
    auto end = value_end(line, at);
    if (!end) return std::nullopt;
    if (is_id) id = line.substr(at, *end - at);  // the parser keeps the last
    at = skip_space(line, *end);
    if (at >= line.size()) return std::nullopt;
    if (line[at] == '}') break;
    if (line[at] != ',') return std::nullopt;
    at = skip_space(line, at + 1);
  }
  if (skip_space(line, at + 1) != line.size()) return std::nullopt;
  return id;
}

std::optional<std::string> reply_script(const AppEvent& event) {
  if (auto outcome = call_outcome(event)) return answer_script(*outcome);
  return std::visit([](const auto& e) -> std::optional<std::string> { return script_for(e); },
                    event);
}

}  // namespace pavix
