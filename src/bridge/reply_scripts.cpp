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

// Call ids are the page's own text: escaped in full (line breaks too), a
// quote in one cannot end its string and break the replies batched with it.
std::string id_text(std::string_view callback_id) { return escape_data(callback_id); }

// The Base64 goes straight into the script: an HTTP reply is megabytes, and
// a separate text for it would be one more copy.
template <typename Bytes>  // std::string or Bytes
std::string resolve_base64(std::string_view callback_id, const Bytes& bytes) {
  constexpr std::string_view kOpen = "('", kMiddle = "','", kClose = "')";
  const std::string id = id_text(callback_id);
  std::string out;
  out.reserve(contract::kResolve.size() + kOpen.size() + id.size() + kMiddle.size() +
              (bytes.size() + 2) / 3 * 4 + kClose.size());
  out += contract::kResolve;
  out += kOpen;
  out += id;
  out += kMiddle;
  append_base64(out, bytes);
  out += kClose;
  return out;
}

std::string resolve_null(std::string_view callback_id) {
  return join(contract::kResolve, "('", id_text(callback_id), "',null)");
}

std::string reject(std::string_view callback_id, std::string_view error) {
  return join(contract::kReject, "('", id_text(callback_id), "','", escape_text(error), "')");
}

std::string done_or_reject(std::string_view callback_id, const std::optional<std::string>& error) {
  return error ? reject(callback_id, *error) : resolve_null(callback_id);
}

std::string script_for(const UdpReceived& e) {
  return join(contract::kUdpReceive, "('", e.listen_id, "','", base64_encode(e.data), "','",
              escape_text(e.host), "',", std::to_string(e.port), ")");
}
std::string script_for(const UdpListenReady& e) {
  return join(contract::kResolve, "('", id_text(e.callback_id), "',{listenId:'", e.listen_id,
              "',port:", std::to_string(e.port), "})");
}
std::string script_for(const CallFailed& e) { return reject(e.callback_id, e.error); }
std::string script_for(const UdpSendDone& e) { return done_or_reject(e.callback_id, e.error); }
std::string script_for(const TcpWriteDone& e) { return done_or_reject(e.callback_id, e.error); }
std::string script_for(const TcpUpgradeDone& e) { return done_or_reject(e.callback_id, e.error); }
std::optional<std::string> script_for(const UdpExchangeDone& e) {
  if (e.error) return reject(e.callback_id, *e.error);
  if (e.reply) return resolve_base64(e.callback_id, *e.reply);
  return std::nullopt;
}
// An error status rejects with its text and, as a third argument the page
// may ignore, the response itself in the form a success resolves with.
std::string script_for(const HttpFetchDone& e) {
  if (!e.error) return resolve_base64(e.callback_id, http_response_json(e));
  if (e.status == 0) return reject(e.callback_id, *e.error);
  return join(contract::kReject, "('", id_text(e.callback_id), "','", escape_text(*e.error),
              "','", base64_encode(http_response_json(e)), "')");
}
std::string script_for(const HttpBodyPart& e) {
  return join(contract::kResolve, "('", id_text(e.callback_id), "','", escape_data(e.data), "')");
}
std::optional<std::string> script_for(const TcpConnectDone& e) {
  if (e.error) return reject(e.callback_id, *e.error);
  if (e.stream_id) {
    return join(contract::kResolve, "('", id_text(e.callback_id), "',",
                std::to_string(*e.stream_id), ")");
  }
  return std::nullopt;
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
std::optional<std::string> script_for(const OutputClosed&) { return std::nullopt; }

}  // namespace

namespace {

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

}  // namespace

namespace {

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
  if (done.held_length) {
    out += ",\"bodyLength\":";
    out += std::to_string(*done.held_length);
    out += ",\"bodyParts\":";
    out += std::to_string(done.held_parts);
    out += done.held_as_text ? ",\"bodyPartsAre\":\"text\"" : ",\"bodyPartsAre\":\"base64\"";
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

CallAnswer answer_start(const std::string& callback_id, bool settled, std::size_t room = 0) {
  CallAnswer answer{&callback_id, {}};
  answer.text.reserve(callback_id.size() + room + 16);
  answer.text += settled ? "[1," : "[0,";
  append_json_string(answer.text, callback_id);
  answer.text += ',';
  return answer;
}

CallAnswer rejected(const std::string& callback_id, const std::string& error) {
  CallAnswer answer = answer_start(callback_id, false, error.size());
  append_error(answer.text, error);
  answer.text += ']';
  return answer;
}

CallAnswer done_or_rejected(const std::string& callback_id,
                            const std::optional<std::string>& error) {
  if (error) return rejected(callback_id, *error);
  CallAnswer answer = answer_start(callback_id, true);
  answer.text += "null]";
  return answer;
}

std::optional<CallAnswer> answer_for(const CallFailed& e) { return rejected(e.callback_id, e.error); }
std::optional<CallAnswer> answer_for(const UdpSendDone& e) {
  return done_or_rejected(e.callback_id, e.error);
}
std::optional<CallAnswer> answer_for(const TcpWriteDone& e) {
  return done_or_rejected(e.callback_id, e.error);
}
std::optional<CallAnswer> answer_for(const UdpExchangeDone& e) {
  if (e.error) return rejected(e.callback_id, *e.error);
  if (!e.reply) return std::nullopt;
  CallAnswer answer = answer_start(e.callback_id, true, (e.reply->size() + 2) / 3 * 4);
  answer.text += '"';
  append_base64(answer.text, *e.reply);
  answer.text += "\"]";
  return answer;
}
std::optional<CallAnswer> answer_for(const HttpFetchDone& e) {
  if (e.error && e.status == 0) return rejected(e.callback_id, *e.error);
  CallAnswer answer = answer_start(e.callback_id, !e.error, response_json_room(e));
  if (e.error) {
    append_error(answer.text, *e.error);
    answer.text += ',';
  }
  append_response_json(answer.text, e);
  answer.text += ']';
  return answer;
}
std::optional<CallAnswer> answer_for(const HttpBodyPart& e) {
  if (e.callback_id.find('\n') == std::string::npos &&
      e.data.find('\0') == std::string::npos) {
    return CallAnswer{&e.callback_id, join(kBodyPartTag, e.callback_id, "\n", e.data)};
  }
  CallAnswer answer = answer_start(e.callback_id, true, e.data.size() + e.data.size() / 16);
  append_json_string(answer.text, e.data);
  answer.text += ']';
  return answer;
}
template <typename Event>
std::optional<CallAnswer> answer_for(const Event&) {
  return std::nullopt;
}

}  // namespace

std::optional<CallAnswer> call_answer(const AppEvent& event) {
  return std::visit([](const auto& e) { return answer_for(e); }, event);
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
  return std::visit([](const auto& e) -> std::optional<std::string> { return script_for(e); },
                    event);
}

}  // namespace pavix
