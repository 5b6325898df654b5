#pragma once
// The two forms in which the page receives what the tool has for it, each
// built here from one record: a call's answer from its CallOutcome
// (bridge/call_outcome.hpp), as the text of its message reply or as a reply
// script; a stream's or a listener's event, and the caller's lines in
// service mode, as scripts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_event.hpp"
#include "bridge/call_outcome.hpp"

namespace pavix {

// The answer as the text its call's message reply carries to the page
// (MessageReply::answer): the JSON text [1,id,value] settles the call with
// value, [0,id,error] rejects it, and a fetch that ended in an error status
// adds its response: [0,id,error,response]. A fetch's response is the
// object itself; bytes are a Base64 string.
std::string answer_text(const CallOutcome& outcome);

// The answer as a script: window._nuvapiResolve(id,value) or
// window._nuvapiReject(id,error[,response]), a fetch's response as the
// Base64 of its JSON text.
std::string answer_script(const CallOutcome& outcome);

// The script to evaluate for event: its call's answer_script, or the event's
// own call of a page function; nullopt for the events that have neither.
std::optional<std::string> reply_script(const AppEvent& event);

// The answer `event` gives its call through the call's message reply, or
// nullopt for the events that answer no call or go to the page in order with
// the events that follow them (CallOutcome::ordered).
struct CallAnswer {
  const std::string* callback_id = nullptr;  // into the event
  std::string text;                          // answer_text
};
std::optional<CallAnswer> call_answer(const AppEvent& event);

// The compact JSON text of a fetch's response as the page receives it:
// members body, bodyBase64 (only for a body that is not valid UTF-8),
// headerBytes (Base64 of the values that are not valid UTF-8, only when there
// are some), headers, redirected (only when true), status, statusText, url
// (only when known), in ascending byte order, as are the header names.
// Strings other than the byte fields must be valid UTF-8.
std::string http_response_json(const HttpFetchDone& done);

// Service mode. The caller's lines reach the page in one script per batch:
// append each line to `lines` in order, then evaluate
// service_lines_script(lines, n). The page calls its function for each line
// as the line says (webview/ipc_main.js), once it has had the n answers
// sent before through requests' replies, which WebKit may hand over later
// than a script evaluated after them.
void append_service_line(std::string& lines, std::string_view line);
std::string service_lines_script(std::string_view lines, std::uint64_t answers_before);

// A line that answers a request whose message reply is kept goes back
// through that reply instead, as this text: the tag, then the line. The
// tool's script world hands it to the page's channel script.
inline constexpr std::string_view kServiceAnswerTag = "service\n";
// A part of a held body goes as "part\n<call id>\n<text>" where the text can
// (no NUL, no line feed in the id): the page takes it apart without parsing
// it, which would copy the part once more.
inline constexpr std::string_view kBodyPartTag = "part\n";
std::string service_answer(std::string_view line);

// The JSON text of the value of the line's top-level "_cbid" member (the
// last one, as the page's parser takes it), or nullopt when it has none or
// is no JSON object.
std::optional<std::string_view> service_call_id(std::string_view line);

}  // namespace pavix
